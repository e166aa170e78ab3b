// Sign-in rules, in every frame: OAuth, SAML and SSO destinations and sign-in popups must stay
// inside the app, so that a sign-in redirect chain ends back in the web view that started it.
// The functions are page globals (also set on `window`) for the scripts that follow.

// Apple's sign-in page needs a real popup; the navigation script asks for it by this host.
const APPLE_SIGN_IN_HOST = 'appleid.apple.com';

// Hosts are compared lower-cased.
const AUTH_PROVIDER_HOST_RULES = Object.freeze([
  /^accounts\.google\.(com|[a-z]{2}|com\.[a-z]{2}|co\.[a-z]{2})$/,  // Google accounts
  /^login\.microsoftonline\.com$/,                                  // Microsoft online
  /^appleid\.apple\.com$/,                                          // Apple ID
]);
const FACEBOOK_HOST_RULE = /^(www\.)?facebook\.com$/;
const ENTERPRISE_AUTH_HOST_RULES = Object.freeze([
  /(^|\.)okta\.com$/,
  /(^|\.)onelogin\.com$/,
]);

// Paths are compared lower-cased; the query and fragment never take part.
const AUTH_SEGMENT_RULE = /\/(oauth|oauth2|auth|authorize|signin|login|servicelogin)(\/|$)/;
const FACEBOOK_DIALOG_RULE = /^(\/[^/]+)?\/dialog(\/|$)/;
const AUTH_ENDPOINT_RULES = Object.freeze([
  /\/saml2?\/(sso|acs|login|metadata|consume|redirect|callback|continue)/,
  /\/sso\/(saml|oidc|oauth|login|authorize|redirect|callback|acs|start|continue|metadata)/,
  /\/adfs\/ls($|[^a-z0-9_])/,
]);

// Window names that sign-in libraries give their popups (compared exactly).
const AUTH_POPUP_NAMES = Object.freeze(
    ['AppleAuthentication', 'oauth2', 'oauth', 'google-auth', 'auth-popup', 'signin', 'login']);

function matchesAuthUrl(url, baseUrl = window.location.href) {
  let parsed;
  try {
    parsed = new URL(url, baseUrl);
  } catch (_) {
    return false;
  }
  const host = parsed.hostname.toLowerCase();
  const path = parsed.pathname.toLowerCase();
  const matched = AUTH_PROVIDER_HOST_RULES.some((rule) => rule.test(host)) ||
      AUTH_SEGMENT_RULE.test(path) ||
      (FACEBOOK_HOST_RULE.test(host) && FACEBOOK_DIALOG_RULE.test(path)) ||
      ENTERPRISE_AUTH_HOST_RULES.some((rule) => rule.test(host)) ||
      AUTH_ENDPOINT_RULES.some((rule) => rule.test(path));
  if (matched) console.log('[Yarl] OAuth URL detected:', url);
  return matched;
}

function isAuthLink(url) {
  return matchesAuthUrl(url, window.location.href);
}

function isAuthPopup(url, name) {
  return AUTH_POPUP_NAMES.includes(name) || matchesAuthUrl(url);
}

window.matchesAuthUrl = matchesAuthUrl;
window.isAuthLink = isAuthLink;
window.isAuthPopup = isAuthPopup;
