// Routing rules, in every frame: which addresses belong to the app and which go to the system's
// default handler. The functions are page globals on purpose: the sign-in rules, the subframe
// forwarder and the navigation script of the same frame call them by name.
//
// Nothing here runs on its own; the file only declares, so it needs no guard.

// Two-label suffixes under which a site's own domain has three labels. Not a public-suffix list:
// just the registries and page hosts whose sites an app window is likely to meet.
const MULTI_PART_PUBLIC_SUFFIXES = Object.freeze([
  'co.uk', 'org.uk', 'ac.uk', 'gov.uk', 'com.au', 'net.au', 'org.au', 'co.jp', 'ne.jp', 'or.jp',
  'co.kr', 'co.in', 'com.br', 'com.cn', 'com.tw', 'com.hk', 'com.sg',
  'github.io', 'gitlab.io', 'pages.dev',
]);

// The shell refuses a popup request with an empty address before the new-window handler sees
// it; "about:blank" is always let through.
function normalizePopupUrl(url) {
  if (url === undefined) return 'about:blank';
  if (typeof url === 'string' && url.trim() === '') return 'about:blank';
  return url;
}

function getRootDomain(hostname) {
  const host = (hostname === undefined || hostname === null ? '' : String(hostname)).toLowerCase();
  if (host === '') return '';
  const labels = host.split('.').filter((label) => label !== '');
  if (labels.length <= 1) return host;
  const candidate = labels.slice(-2).join('.');
  if (MULTI_PART_PUBLIC_SUFFIXES.includes(candidate) && labels.length >= 3) {
    return labels.slice(-3).join('.');
  }
  return candidate;
}

// A non-empty pattern alone decides; without one, an address is internal when it shares the
// base's host or root domain.
function createInternalUrlMatcher(pattern) {
  let expression = null;
  if (pattern) {
    try {
      expression = new RegExp(String(pattern));
    } catch (error) {
      console.error('[Yarl] Invalid internal_url_regex pattern:', error);
    }
  }
  return function isInternalUrl(url, baseUrl) {
    if (expression) return expression.test(String(url));
    let target;
    let base;
    try {
      target = new URL(url);
      base = new URL(baseUrl);
    } catch (_) {
      return false;
    }
    return target.hostname === base.hostname ||
        YARL_ROUTING_OWN.getRootDomain(target.hostname) ===
        YARL_ROUTING_OWN.getRootDomain(base.hostname);
  };
}

// Registered by its callers as a bubbling click listener on `window`, so that the page's own
// handlers (a compose or contact menu on a mail or phone link) run first and may cancel it.
function handleProtocolLinkClick(event, openExternal) {
  if (event.defaultPrevented) return;
  const origin = event.target;
  if (!origin || typeof origin.closest !== 'function') return;
  const anchor = origin.closest('a[href]');
  if (!anchor || anchor.hasAttribute('download')) return;
  const target = anchor.getAttribute('target');
  if (target && target !== '_blank' && target !== '_new' && target !== '_self') return;
  const href = typeof anchor.href === 'string' ? anchor.href : '';
  if (!/^(mailto|tel):/i.test(href)) return;

  const config = window.yarlConfig || {};
  if (config.force_internal_navigation === true) return;
  const isInternalUrl = YARL_ROUTING_OWN.createInternalUrlMatcher(config.internal_url_regex);
  if (isInternalUrl(href, config.url || window.location.href)) return;

  let address;
  try {
    address = new URL(href).href;
  } catch (_) {
    return;
  }
  event.preventDefault();
  openExternal(address);
}

// What the functions above call, captured before any page script runs: a page's own
// `getRootDomain` or `createInternalUrlMatcher` replaces the page global only.
const YARL_ROUTING_OWN = Object.freeze({getRootDomain, createInternalUrlMatcher});
