// Page styles, in the main frame: once the document is ready, the root scrollbar is hidden, the
// rules of the site the page belongs to are applied, and, in a window whose header lies over the
// page, the drag strip at the top of the page gets its look.
(function () {
  const CONTENT_STYLE_ID = 'yarl-content-style';
  const TOP_PADDING_STYLE_ID = 'yarl-top-padding-style';

  const GLOBAL_STYLE = 'html::-webkit-scrollbar { display: none !important; }\n';

  const DRAG_STRIP_STYLE = `
#yarl-top-dom {
  position: fixed;
  top: 0;
  width: 100%;
  height: 20px;
  background: transparent;
  cursor: grab;
  -webkit-app-region: drag;
  user-select: none;
  -webkit-user-select: none;
  z-index: 99999;
}
#yarl-top-dom:active {
  cursor: grabbing;
  cursor: -webkit-grabbing;
}
`;

  // Per site: `content` applies everywhere; `immersive` only on macOS in a window whose title-bar
  // buttons lie over the page, and moves the site's header or side bar clear of them.
  const SITE_STYLES = [
    {
      hosts: ['chatgpt.com', 'chat.openai.com'],
      immersive: 'nav[aria-label="Chat history"] { padding-top: 24px !important; }',
    },
    {
      hosts: ['claude.ai'],
      immersive: 'nav[aria-label="Sidebar"] { padding-top: 22px !important; }',
    },
    {
      hosts: ['discord.com'],
      immersive: 'nav[aria-label="Servers sidebar"] { padding-top: 30px !important; }',
    },
    {
      hosts: ['x.com', 'twitter.com'],
      content: [
        '[data-testid="sidebarColumn"] aside[aria-label*="Premium"],',
        '[data-testid="placementTracking"],',
        'div[data-testid="GrokDrawer"] { display: none !important; }',
      ].join('\n'),
      immersive: 'header[role="banner"] { padding-top: 24px !important; }',
    },
    {
      hosts: ['notion.so', 'notion.site'],
      immersive: '.notion-sidebar-container { padding-top: 28px !important; }',
    },
    {
      hosts: ['excalidraw.com'],
      content: [
        '.welcome-screen-menu-item--promo, .plus-banner,',
        '.layer-ui__wrapper__footer-right .encrypted-icon + a { display: none !important; }',
      ].join('\n'),
      immersive: '.App-menu_top { padding-left: 80px !important; }',
    },
    {
      hosts: ['youtube.com'],
      content: [
        'ytd-banner-promo-renderer, ytd-ad-slot-renderer,',
        'ytd-rich-item-renderer:has(ytd-ad-slot-renderer),',
        '#masthead-ad, #player-ads, ytd-mealbar-promo-renderer { display: none !important; }',
      ].join('\n'),
    },
    {
      hosts: ['web.whatsapp.com'],
      immersive: '#app > div > div > header { padding-top: 20px !important; }',
    },
    {
      hosts: ['web.telegram.org'],
      immersive: '#column-left .sidebar-header { padding-left: 84px !important; }',
    },
    {
      hosts: ['monkeytype.com'],
      content: [
        '#ad-result-wrapper, #ad-result-small-wrapper, .ad, footer { display: none !important; }',
        '#centerContent { max-width: 1200px !important; }',
      ].join('\n'),
    },
    {
      hosts: ['keybr.com'],
      content: '[class*="Footer"], [class*="AdBanner"], aside { display: none !important; }',
    },
    {
      hosts: ['facebook.com', 'messenger.com'],
      content: '[aria-label="Download app"], [role="complementary"] { display: none !important; }',
      immersive: 'div[role="banner"] { padding-top: 10px !important; }',
    },
    {
      hosts: ['instagram.com', 'threads.net'],
      content: [
        'a[href*="/download"], footer, ._aak6 { display: none !important; }',
        'main[role="main"] { margin: 0 auto !important; }',
      ].join('\n'),
    },
  ];

  function matchesHost(hostname, host) {
    return hostname === host || hostname.endsWith(`.${host}`);
  }

  // The matching rows' texts for `key`, in table order; a row without it adds an empty text.
  function siteStyle(hostname, key) {
    return SITE_STYLES.filter((row) => row.hosts.some((host) => matchesHost(hostname, host)))
      .map((row) => row[key] || '')
      .join('\n');
  }

  // Taken at document start, before any page script could put its own in their place.
  const injectStyle =
      typeof window.__YARL_INJECT_STYLE__ === 'function' ? window.__YARL_INJECT_STYLE__ : null;
  const ownHasImmersiveHeader =
      typeof hasImmersiveHeader === 'function' ? hasImmersiveHeader : null;

  function inject(css, id) {
    if (injectStyle) {
      injectStyle(css, id);
      return;
    }
    const style = document.createElement('style');
    style.id = id;
    style.textContent = css;
    if (document.head) document.head.appendChild(style);
  }

  window.addEventListener('DOMContentLoaded', () => {
    const hostname = window.location.hostname;
    inject(GLOBAL_STYLE + siteStyle(hostname, 'content'), CONTENT_STYLE_ID);
    if (ownHasImmersiveHeader && ownHasImmersiveHeader(window.yarlConfig)) {
      const isMac = /mac/i.test(navigator.userAgent);
      inject(
        isMac ? siteStyle(hostname, 'immersive') + DRAG_STRIP_STYLE : DRAG_STRIP_STYLE,
        TOP_PADDING_STYLE_ID,
      );
    }
  });
})();
