// Page API of the HTTP plugin (granted to no page by default).
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.http) return;
  yarl.http = Object.freeze({
    fetch: (url, init) =>
      yarl.core.invoke('plugin:http|fetch', {url: String(url), init: init || {}}),
  });
})();
