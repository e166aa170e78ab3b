// Page API of the shell plugin: open an address with the system's handler.
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.shell) return;
  yarl.shell = Object.freeze({
    open: (path, openWith) => yarl.core.invoke('plugin:shell|open', {path, with: openWith}),
  });
})();
