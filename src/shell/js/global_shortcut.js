// Page API of the global-shortcut plugin (granted to no page by default).
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.globalShortcut) return;
  const call = (op, args) => yarl.core.invoke('plugin:global-shortcut|' + op, args);
  yarl.globalShortcut = Object.freeze({
    register: (shortcut) => call('register', {shortcut}),
    unregister: (shortcut) => call('unregister', {shortcut}),
    unregisterAll: () => call('unregister_all'),
    isRegistered: (shortcut) => call('is_registered', {shortcut}),
  });
})();
