// Fullscreen bridge: the page's fullscreen interface drives the native window's fullscreen, so a
// player's fullscreen button fills the screen instead of only the web view.
(function () {
  if (window.__YARL_FULLSCREEN_POLYFILL__) return;
  window.__YARL_FULLSCREEN_POLYFILL__ = true;

  const STYLE_ID = 'yarl-fullscreen-style';
  const ELEMENT_CLASS = 'yarl-fullscreen-element';
  const ACTIVE_CLASS = 'yarl-fullscreen-active';
  const STYLE_TEXT = `
body.${ACTIVE_CLASS} { overflow: hidden !important; }
.${ELEMENT_CLASS} {
  position: fixed !important; top: 0 !important; left: 0 !important;
  width: 100vw !important; height: 100vh !important;
  max-width: 100vw !important; max-height: 100vh !important;
  margin: 0 !important; padding: 0 !important; z-index: 2147483647 !important;
  background: #000 !important; object-fit: contain !important;
}
.${ELEMENT_CLASS}:not(html):not(body) video {
  width: 100% !important; height: 100% !important; object-fit: contain !important;
}`;
  const RETRY_MS = 100;
  const MONITOR_MS = 500;

  const state = {
    element: null,
    // The element's inline style as it was, whole: shorthands alone would lose longhands such
    // as margin-top or background-color.
    savedStyle: null,
    // Whether the element and the body had a class attribute, so that none is left behind.
    hadClass: false,
    bodyHadClass: false,
    parent: null,
    nextSibling: null,
    noMove: false,
    monitor: null,
  };
  let currentWindow = null;

  // Taken at document start, before any page script could replace it.
  const injectStyleFunction =
      typeof window.__YARL_INJECT_STYLE__ === 'function' ? window.__YARL_INJECT_STYLE__ : null;

  function injectStyle() {
    if (document.getElementById(STYLE_ID)) return;
    if (injectStyleFunction) {
      injectStyleFunction(STYLE_TEXT, STYLE_ID);
      return;
    }
    const style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent = STYLE_TEXT;
    document.head.appendChild(style);
  }

  function dispatchChange(element) {
    for (const type of ['fullscreenchange', 'webkitfullscreenchange']) {
      document.dispatchEvent(new Event(type, {bubbles: true}));
      if (element) element.dispatchEvent(new Event(type, {bubbles: true}));
    }
  }

  function startMonitor() {
    stopMonitor();
    state.monitor = setInterval(() => {
      currentWindow.isFullscreen().then((fullscreen) => {
        if (!fullscreen && state.element) exitFullscreen().catch(() => {});
      }, () => {});
    }, MONITOR_MS);
  }

  function stopMonitor() {
    if (state.monitor !== null) clearInterval(state.monitor);
    state.monitor = null;
  }

  // Puts the fullscreen element back as the page had it and forgets it.
  function restoreElement() {
    const element = state.element;
    element.classList.remove(ELEMENT_CLASS);
    if (!state.hadClass && element.getAttribute('class') === '') element.removeAttribute('class');
    if (state.savedStyle === null) {
      element.removeAttribute('style');
    } else {
      element.style.cssText = state.savedStyle;
    }
    if (!state.noMove) {
      const {parent, nextSibling} = state;
      if (nextSibling && nextSibling.parentNode === parent) {
        parent.insertBefore(element, nextSibling);
      } else if (parent && parent.isConnected) {
        parent.appendChild(element);
      }
    }
    Object.assign(state, {element: null, savedStyle: null, hadClass: false, parent: null,
                          nextSibling: null, noMove: false});
  }

  async function enterFullscreen(element) {
    // The page changes only once the window really is fullscreen.
    await currentWindow.setFullscreen(true);
    // The bridge holds one element: asked again for it, nothing changes; asked for another, the
    // first goes back where it was before the second takes its place.
    if (state.element === element) return;
    if (state.element) {
      restoreElement();
    } else {
      state.bodyHadClass = document.body.hasAttribute('class');
    }
    state.element = element;
    state.hadClass = element.hasAttribute('class');
    state.savedStyle = element.hasAttribute('style') ? element.style.cssText : null;
    state.noMove = element === document.documentElement || element === document.body ||
                   element.parentNode === document.body;
    if (!state.noMove) {
      state.parent = element.parentNode;
      state.nextSibling = element.nextSibling;
    }
    element.classList.add(ELEMENT_CLASS);
    document.body.classList.add(ACTIVE_CLASS);
    if (!state.noMove) document.body.appendChild(element);
    startMonitor();
    dispatchChange(element);
  }

  async function exitFullscreen() {
    const element = state.element;
    if (!element) return;
    stopMonitor();
    const body = document.body;
    body.classList.remove(ACTIVE_CLASS);
    if (!state.bodyHadClass && body.getAttribute('class') === '') body.removeAttribute('class');
    restoreElement();
    await currentWindow.setFullscreen(false);
    dispatchChange(element);
  }

  function defineGetter(name, get) {
    Object.defineProperty(document, name, {get, configurable: true});
  }

  function install() {
    currentWindow = window.__YARL__.window.getCurrentWindow();
    injectStyle();
    const request = function () { return enterFullscreen(this); };
    for (const name of ['requestFullscreen', 'webkitRequestFullscreen', 'webkitRequestFullScreen'])
      Element.prototype[name] = request;
    const exit = () => exitFullscreen();
    for (const name of ['exitFullscreen', 'webkitExitFullscreen', 'webkitCancelFullScreen'])
      document[name] = exit;
    for (const name of ['fullscreenElement', 'webkitFullscreenElement',
                        'webkitCurrentFullScreenElement'])
      defineGetter(name, () => state.element);
    for (const name of ['fullscreenEnabled', 'webkitFullscreenEnabled'])
      defineGetter(name, () => true);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && state.element) exitFullscreen().catch(() => {});
    }, true);
  }

  // At document start neither the head nor, possibly, the shell's page API exist yet.
  (function tryInstall() {
    if (window.__YARL__ && window.__YARL__.window && document.head) {
      install();
    } else {
      setTimeout(tryInstall, RETRY_MS);
    }
  })();
})();
