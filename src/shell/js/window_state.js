// Page API of the window-state plugin (granted to no page by default).
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.windowState) return;
  const StateFlags = Object.freeze({
    SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63,
  });
  const call = (op, args) => yarl.core.invoke('plugin:window-state|' + op, args);
  yarl.windowState = Object.freeze({
    StateFlags,
    saveWindowState: (flags) => call('save_window_state', {flags: flags ?? StateFlags.ALL}),
    restoreStateCurrent: (flags) => call('restore_state', {flags: flags ?? StateFlags.ALL}),
  });
})();
