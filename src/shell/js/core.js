// The shell's core page API, in the main frame only: window.__YARL__ with
//   core.invoke(cmd, args) -> Promise (rejects with the shell's error text),
//   window.getCurrentWindow() -> the calling window's handle.
// A call is a POST to ipc://localhost/<command>; the shell learns who calls from the engine
// (the web view and the Origin header), never from anything sent here.
(function () {
  if (window.__YARL__) return;

  const IPC_BASE = 'ipc://localhost/';
  // Kept now, before any page script can replace them.
  const sendRequest = window.fetch.bind(window);
  const encode = encodeURIComponent;
  const toJson = JSON.stringify;

  function invoke(cmd, args) {
    const body = toJson(args === undefined || args === null ? {} : args);
    return sendRequest(IPC_BASE + encode(String(cmd)), {method: 'POST', body, cache: 'no-store'})
      .then((response) => response.json(), (error) => {
        throw 'IPC request failed: ' + String(error && error.message ? error.message : error);
      })
      .then((reply) => {
        if (reply && reply.ok === true) return reply.value;
        throw reply && typeof reply.error === 'string' ? reply.error : 'invalid IPC reply';
      });
  }

  function getCurrentWindow() {
    const call = (op, args) => invoke('plugin:window|' + op, args);
    return Object.freeze({
      isFullscreen: () => call('is_fullscreen'),
      setFullscreen: (value) => call('set_fullscreen', {value: Boolean(value)}),
      startDragging: () => call('start_dragging'),
      toggleMaximize: () => call('toggle_maximize'),
      minimize: () => call('minimize'),
      maximize: () => call('maximize'),
      close: () => call('close'),
      setResizable: (value) => call('set_resizable', {value: Boolean(value)}),
      theme: () => call('theme'),
    });
  }

  const webview = Object.freeze({
    internalToggleDevtools: () => invoke('plugin:webview|internal_toggle_devtools'),
    print: () => invoke('plugin:webview|print'),
  });

  const path = Object.freeze({
    basename: (p, ext) => invoke('plugin:path|basename', {path: p, ext}),
    dirname: (p) => invoke('plugin:path|dirname', {path: p}),
    extname: (p) => invoke('plugin:path|extname', {path: p}),
    isAbsolute: (p) => invoke('plugin:path|is_absolute', {path: p}),
    join: (...paths) => invoke('plugin:path|join', {paths}),
    normalize: (p) => invoke('plugin:path|normalize', {path: p}),
    resolve: (...paths) => invoke('plugin:path|resolve', {paths}),
    resolveDirectory: (directory, p) => invoke('plugin:path|resolve_directory', {directory, path: p}),
  });

  Object.defineProperty(window, '__YARL__', {
    value: {
      core: Object.freeze({invoke}),
      window: Object.freeze({getCurrentWindow}),
      webview,
      path,
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
