// Page API of the opener plugin (granted to no page by default).
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.opener) return;
  const call = (op, args) => yarl.core.invoke('plugin:opener|' + op, args);
  yarl.opener = Object.freeze({
    openUrl: (url, openWith) => call('open_url', {url, with: openWith}),
    openPath: (path, openWith) => call('open_path', {path, with: openWith}),
    revealItemInDir: (path) => call('reveal_item_in_dir', {path}),
  });
})();
