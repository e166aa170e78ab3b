// Style injector, in the main frame: window.__YARL_INJECT_STYLE__(css, id) adds a style sheet to
// the page once per id. A page whose content security policy blocks inline style elements still
// gets the style, as a constructed sheet adopted by the document, unless the text holds an import
// rule, which a constructed sheet would silently drop.
(function () {
  if (typeof window.__YARL_INJECT_STYLE__ === 'function') return;

  // The sheets the fallback adopted, by id.
  const adoptedById = new Map();

  const HEX_DIGIT = /[0-9a-fA-F]/;
  const WHITE_SPACE = /[ \t\n\r\f]/;
  const LINE_BREAK = /[\n\r\f]/;

  // An escape starts at `text[at]` (a backslash): its length and the code point it stands for,
  // or none when the backslash is followed by a line break or nothing.
  function readEscape(text, at) {
    const next = text[at + 1];
    if (next === undefined || LINE_BREAK.test(next)) return null;
    if (!HEX_DIGIT.test(next)) return {length: 2, codePoint: text.codePointAt(at + 1)};
    let end = at + 1;
    while (end < text.length && end - at - 1 < 6 && HEX_DIGIT.test(text[end])) end += 1;
    let codePoint = parseInt(text.slice(at + 1, end), 16);
    if (codePoint === 0 || codePoint > 0x10ffff) codePoint = 0xfffd;
    if (end < text.length && WHITE_SPACE.test(text[end])) end += 1;
    return {length: end - at, codePoint};
  }

  function isNameCharacter(character) {
    const code = character.charCodeAt(0);
    return /[A-Za-z0-9_-]/.test(character) || (code >= 0x80 && code <= 0xffff);
  }

  // Whether the style text holds an import rule. Comments and strings are skipped, so a keyword
  // inside them does not count; escapes in an at-keyword's name are decoded first.
  function hasImportRule(css) {
    const text = String(css);
    let at = 0;
    while (at < text.length) {
      const character = text[at];
      if (character === '/' && text[at + 1] === '*') {
        const close = text.indexOf('*/', at + 2);
        at = close === -1 ? text.length : close + 2;
      } else if (character === '"' || character === "'") {
        at += 1;
        while (at < text.length && text[at] !== character) at += text[at] === '\\' ? 2 : 1;
        at += 1;
      } else if (character === '\\') {
        const escape = readEscape(text, at);
        at += escape ? escape.length : 1;
      } else if (character === '@') {
        let name = '';
        let end = at + 1;
        while (end < text.length) {
          if (text[end] === '\\') {
            const escape = readEscape(text, end);
            if (!escape) break;
            name += String.fromCodePoint(escape.codePoint);
            end += escape.length;
          } else if (isNameCharacter(text[end])) {
            name += text[end];
            end += 1;
          } else {
            break;
          }
        }
        if (name.toLowerCase() === 'import') return true;
        at = end > at + 1 ? end : at + 1;
      } else {
        at += 1;
      }
    }
    return false;
  }

  // The sheet recorded for `id` while the document still adopts it; a stale entry is dropped.
  function adoptedSheet(id) {
    const sheet = adoptedById.get(id);
    if (!sheet) return null;
    try {
      if (Array.from(document.adoptedStyleSheets).includes(sheet)) return sheet;
    } catch (_) {
      // The list cannot be read: inject again.
    }
    adoptedById.delete(id);
    return null;
  }

  // Adopts the style as a constructed sheet; none when that is impossible or failed.
  function adoptFallback(css, id) {
    if (typeof CSSStyleSheet !== 'function' || !('adoptedStyleSheets' in document)) return null;
    if (hasImportRule(css)) return null;
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(css);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      if (!Array.from(document.adoptedStyleSheets).includes(sheet)) return null;
      if (id) adoptedById.set(id, sheet);
      return sheet;
    } catch (_) {
      return null;
    }
  }

  window.__YARL_INJECT_STYLE__ = function (css, id) {
    if (id) {
      const existing = document.getElementById(id);
      if (existing) return existing;
      const sheet = adoptedSheet(id);
      if (sheet) return sheet;
    }
    const style = document.createElement('style');
    if (id) style.id = id;
    style.textContent = css;
    const parent = document.head || document.body || document.documentElement;
    if (parent) parent.appendChild(style);
    if (style.sheet) return style;

    const sheet = adoptFallback(css, id);
    if (!sheet) return style;
    style.remove();
    return sheet;
  };
})();
