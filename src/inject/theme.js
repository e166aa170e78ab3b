// Theme detection, in the main frame: when the page declares a dark or light theme on its root or
// body element, every window of the app takes that theme, so the window's own parts match.
(function () {
  const FIRST_CHECK_MS = 500;
  const DEBOUNCE_MS = 200;
  const WATCHED_ATTRIBUTES = ['class', 'data-theme', 'style'];

  function invoke() {
    const yarl = window.__YARL__;
    return yarl && yarl.core && typeof yarl.core.invoke === 'function' ? yarl.core.invoke : null;
  }

  function declares(element, theme, withColorScheme) {
    if (!element) return false;
    if (element.classList.contains(theme)) return true;
    if (element.getAttribute('data-theme') === theme) return true;
    return withColorScheme && element.style.colorScheme === theme;
  }

  // 'dark', 'light', or none when the page declares no theme; dark wins when both are there.
  function pageTheme() {
    const root = document.documentElement;
    const body = document.body;
    for (const theme of ['dark', 'light'])
      if (declares(root, theme, true) || declares(body, theme, false)) return theme;
    return null;
  }

  function check() {
    const theme = pageTheme();
    const call = invoke();
    if (!theme || !call) return;
    Promise.resolve()
      .then(() => call('update_theme_mode', {mode: theme}))
      .catch(() => {});
  }

  function start() {
    setTimeout(check, FIRST_CHECK_MS);

    let pending = null;
    const observer = new MutationObserver(() => {
      clearTimeout(pending);
      pending = setTimeout(check, DEBOUNCE_MS);
    });
    for (const element of [document.documentElement, document.body])
      if (element)
        observer.observe(element, {attributes: true, attributeFilter: WATCHED_ATTRIBUTES});

    const scheme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)');
    if (scheme && typeof scheme.addEventListener === 'function')
      scheme.addEventListener('change', check);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
