// Subframe forwarder. Subframes have no page-side API of the shell, so they cannot open anything
// outside the app themselves: external destinations are posted to the top page, whose
// frame-link receiver opens them. Internal, sign-in, "about:blank" and same-page destinations
// keep the engine's own behaviour inside the frame, window object of `window.open` included.
(function () {
  if (window.top === window) return;
  if (window.__YARL_FRAME_LINKS__) return;
  window.__YARL_FRAME_LINKS__ = true;

  const FRAME_LINK_MESSAGE = 'yarl:frame-external-link';
  const FORWARDED_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
  const OPEN_TARGETS = ['_blank', '_new', '_self'];

  // Read once: a page that changes its configuration later does not change the forwarding.
  const config = window.yarlConfig || {};
  const isInternalUrl = createInternalUrlMatcher(config.internal_url_regex);
  const nativeOpen = window.open;
  // The routing and sign-in functions as their scripts left them, before any page script ran.
  const ownNormalizePopupUrl = normalizePopupUrl;
  const ownHandleProtocolLinkClick = handleProtocolLinkClick;
  const ownIsAuthPopup = typeof window.isAuthPopup === 'function' ? window.isAuthPopup : null;

  function getExternalDestination(rawUrl, name) {
    if (config.force_internal_navigation === true) return null;
    if (typeof rawUrl !== 'string') return null;
    const trimmed = rawUrl.trim();
    if (trimmed === '' || trimmed.startsWith('#')) return null;
    let resolved;
    try {
      resolved = new URL(rawUrl, document.baseURI);
    } catch (_) {
      return null;
    }
    if (!FORWARDED_PROTOCOLS.includes(resolved.protocol)) return null;
    if (ownIsAuthPopup && ownIsAuthPopup(resolved.href, name)) return null;
    // Without a configured `url` the host comparison fails, so only a pattern can say internal.
    if (isInternalUrl(resolved.href, config.url)) return null;
    return resolved.href;
  }

  function forwardToTop(url) {
    window.top.postMessage({type: FRAME_LINK_MESSAGE, url}, '*');
  }

  window.open = function open(url, name, features) {
    const address = ownNormalizePopupUrl(url);
    const windowName = name === undefined || name === null ? '' : String(name);
    // A named target may navigate an existing frame, and its caller needs the returned window.
    if (windowName !== '' && windowName.toLowerCase() !== '_blank') {
      return nativeOpen.call(window, address, name, features);
    }
    const destination = getExternalDestination(address, windowName);
    if (!destination) return nativeOpen.call(window, address, name, features);
    forwardToTop(destination);
    return null;
  };

  window.addEventListener('click', (event) => ownHandleProtocolLinkClick(event, forwardToTop));

  document.addEventListener('click', (event) => {
    const origin = event.target;
    if (!origin || typeof origin.closest !== 'function') return;
    const anchor = origin.closest('a[href]');
    if (!anchor || anchor.hasAttribute('download')) return;
    const target = anchor.getAttribute('target');
    if (target && !OPEN_TARGETS.includes(target)) return;
    const destination = getExternalDestination(anchor.getAttribute('href'), '');
    // Mail and phone links are left to the protocol-link listener above.
    if (!destination || /^(mailto|tel):/i.test(destination)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    forwardToTop(destination);
  }, true);
})();
