// Sign-in rules, in every frame: OAuth, SAML and SSO destinations and sign-in popups must stay
// inside the app, so that a sign-in redirect chain ends back in the web view that started it.
// The functions are page globals (also set on `window`) for the scripts that follow.

// The rules in one frozen table, so that the page's global names meet only the functions below.
// Hosts are compared lower-cased; paths too, and the query and fragment never take part.
const YARL_AUTH_RULES = Object.freeze({
  providerHosts: Object.freeze([
    /^accounts\.google\.(com|[a-z]{2}|com\.[a-z]{2}|co\.[a-z]{2})$/,  // Google accounts
    /^login\.microsoftonline\.com$/,                                  // Microsoft online
    /^appleid\.apple\.com$/,                                          // Apple ID
  ]),
  // Apple's sign-in page needs a real popup; the navigation script asks for it by this host.
  appleHost: 'appleid.apple.com',
  facebookHost: /^(www\.)?facebook\.com$/,
  facebookDialog: /^(\/[^/]+)?\/dialog(\/|$)/,
  enterpriseHosts: Object.freeze([/(^|\.)okta\.com$/, /(^|\.)onelogin\.com$/]),
  signInSegment: /\/(oauth|oauth2|auth|authorize|signin|login|servicelogin)(\/|$)/,
  endpoints: Object.freeze([
    /\/saml2?\/(sso|acs|login|metadata|consume|redirect|callback|continue)/,
    /\/sso\/(saml|oidc|oauth|login|authorize|redirect|callback|acs|start|continue|metadata)/,
    /\/adfs\/ls($|[^a-z0-9_])/,
  ]),
  // Window names that sign-in libraries give their popups (compared exactly).
  popupNames: Object.freeze(
      ['AppleAuthentication', 'oauth2', 'oauth', 'google-auth', 'auth-popup', 'signin', 'login']),
});

function matchesAuthUrl(url, baseUrl = window.location.href) {
  let parsed;
  try {
    parsed = new URL(url, baseUrl);
  } catch (_) {
    return false;
  }
  const host = parsed.hostname.toLowerCase();
  const path = parsed.pathname.toLowerCase();
  const rules = YARL_AUTH_RULES;
  const matched = rules.providerHosts.some((rule) => rule.test(host)) ||
      rules.signInSegment.test(path) ||
      (rules.facebookHost.test(host) && rules.facebookDialog.test(path)) ||
      rules.enterpriseHosts.some((rule) => rule.test(host)) ||
      rules.endpoints.some((rule) => rule.test(path));
  if (matched) console.log('[Yarl] OAuth URL detected:', url);
  return matched;
}

function isAuthLink(url) {
  return YARL_AUTH_OWN.matchesAuthUrl(url, window.location.href);
}

function isAuthPopup(url, name) {
  return YARL_AUTH_RULES.popupNames.includes(name) || YARL_AUTH_OWN.matchesAuthUrl(url);
}

// Captured before any page script runs: a page's own `matchesAuthUrl` changes nothing here.
const YARL_AUTH_OWN = Object.freeze({matchesAuthUrl});

window.matchesAuthUrl = matchesAuthUrl;
window.isAuthLink = isAuthLink;
window.isAuthPopup = isAuthPopup;
