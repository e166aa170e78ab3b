// Find panel, in the main frame: a search box in the top-right corner that highlights every match
// of the typed text, steps through them and keeps the highlights current while the page changes.
// The application menu drives it through `window.yarlFind`; on desktops other than macOS the
// panel's own Ctrl shortcuts do as well.
(function () {
  if (window.__YARL_FIND_SCRIPT__) return;
  window.__YARL_FIND_SCRIPT__ = true;

  const PANEL_ID = 'yarl-find-panel';
  const STYLE_ID = 'yarl-find-style';
  const MARK_ATTRIBUTE = 'data-yarl-find';
  const ACTIVE_MARK_ATTRIBUTE = 'data-yarl-find-active';
  const MATCH_HIGHLIGHT = 'yarl-find-match';
  const ACTIVE_HIGHLIGHT = 'yarl-find-active';
  const COUNTER_ATTRIBUTE = 'data-yarl-find-counter';
  const STATUS_ATTRIBUTE = 'data-yarl-find-status';
  const MAX_MATCHES = 1000;
  const SEARCH_DEBOUNCE_MS = 120;
  // By local name, so that an SVG's script and style (whose tag names keep their case) count too.
  const SKIPPED_ELEMENTS = new Set(['script', 'style', 'noscript', 'input', 'textarea', 'select',
                                    'option']);
  const FONT_FAMILY = '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif';

  const config = window.yarlConfig;
  const enabled = Boolean(config) && config.enable_find === true;

  const state = {
    panel: null,
    input: null,
    counter: null,
    status: null,
    matches: [],
    activeIndex: -1,
    query: '',
    truncated: false,
    marks: [],
    observer: null,
    timer: null,
    isOpen: false,
    // Where the active match is, for a search of the changed page: its text node and offset, and
    // a live range at its start, which the engine moves along with the document's changes.
    kept: null,
    anchor: null,
  };

  function summary() {
    return {
      enabled,
      isOpen: state.isOpen,
      query: state.query,
      matchCount: state.matches.length,
      activeIndex: state.activeIndex,
      truncated: state.truncated,
    };
  }

  function getFindShortcutAction(event) {
    if (!enabled || !event) return '';
    if (/Macintosh|Mac OS X/i.test(navigator.userAgent || '')) return '';
    if (!event.ctrlKey || event.metaKey || event.altKey) return '';
    const key = String(event.key || '').toLowerCase();
    if (key === 'f' && !event.shiftKey) return 'open';
    if (key === 'g') return event.shiftKey ? 'previous' : 'next';
    return '';
  }

  if (!enabled) {
    window.yarlFind = {
      open: summary,
      close: summary,
      next: summary,
      previous: summary,
      search: summary,
      getState: summary,
      getFindShortcutAction: () => '',
    };
    return;
  }

  // ---- style and panel ------------------------------------------------------------------------

  const STYLE_TEXT = `
#${PANEL_ID} {
  position: fixed; top: 14px; right: 14px; z-index: 2147483647; display: none;
  box-sizing: border-box; min-width: 278px; max-width: min(420px, calc(100vw - 28px));
  padding: 8px; border: 1px solid rgba(0, 0, 0, 0.14); border-radius: 8px;
  background: rgba(255, 255, 255, 0.96); color: #1f2328;
  box-shadow: 0 10px 26px rgba(0, 0, 0, 0.18);
  font: 13px/1.4 ${FONT_FAMILY};
  -webkit-backdrop-filter: blur(16px); backdrop-filter: blur(16px);
}
#${PANEL_ID}[data-visible="true"] {
  display: flex; flex-direction: row; align-items: center; gap: 6px;
}
#${PANEL_ID} input {
  flex: 1 1 auto; min-width: 0; height: 28px; box-sizing: border-box;
  border: 1px solid rgba(0, 0, 0, 0.16); border-radius: 6px; padding: 0 8px;
  background: #fff; color: #1f2328; font: inherit; outline: none;
}
#${PANEL_ID} input:focus { border-color: #3b82f6; box-shadow: 0 0 0 2px rgba(59, 130, 246, 0.16); }
#${PANEL_ID} [${COUNTER_ATTRIBUTE}] {
  flex: 0 0 auto; min-width: 42px; color: #5f6b7a; text-align: center; font-size: 12px;
  white-space: nowrap;
}
#${PANEL_ID} button {
  width: 28px; height: 28px; border: none; border-radius: 6px; background: transparent;
  color: #30363d; font: 15px/1 ${FONT_FAMILY}; cursor: pointer; padding: 0;
}
#${PANEL_ID} button:hover { background: rgba(0, 0, 0, 0.08); }
#${PANEL_ID} [${STATUS_ATTRIBUTE}] {
  position: absolute; left: 10px; top: calc(100% + 4px); color: #d1242f; font-size: 12px;
  white-space: nowrap;
}
@media (prefers-color-scheme: dark) {
  #${PANEL_ID} {
    border-color: rgba(255, 255, 255, 0.16); background: rgba(31, 35, 40, 0.94); color: #f0f3f6;
    box-shadow: 0 10px 26px rgba(0, 0, 0, 0.36);
  }
  #${PANEL_ID} input {
    border-color: rgba(255, 255, 255, 0.18); background: rgba(255, 255, 255, 0.08); color: #f0f3f6;
  }
  #${PANEL_ID} [${COUNTER_ATTRIBUTE}] { color: #b7c0cc; }
  #${PANEL_ID} button { color: #f0f3f6; }
  #${PANEL_ID} button:hover { background: rgba(255, 255, 255, 0.12); }
}
::highlight(${MATCH_HIGHLIGHT}) { background-color: rgba(255, 214, 10, 0.58); color: inherit; }
::highlight(${ACTIVE_HIGHLIGHT}) { background-color: rgba(255, 149, 0, 0.9); color: inherit; }
mark[${MARK_ATTRIBUTE}] { background-color: rgba(255, 214, 10, 0.58); color: inherit; padding: 0; }
mark[${MARK_ATTRIBUTE}][${ACTIVE_MARK_ATTRIBUTE}] { background-color: rgba(255, 149, 0, 0.9); }
`;

  function injectStyle() {
    if (document.getElementById(STYLE_ID)) return;
    if (typeof window.__YARL_INJECT_STYLE__ === 'function') {
      window.__YARL_INJECT_STYLE__(STYLE_TEXT, STYLE_ID);
      return;
    }
    const style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent = STYLE_TEXT;
    (document.head || document.body || document.documentElement).appendChild(style);
  }

  function makeButton(text, label, action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = text;
    button.title = label;
    button.setAttribute('aria-label', label);
    button.addEventListener('click', (event) => {
      event.preventDefault();
      action();
    });
    return button;
  }

  function ensurePanel() {
    if (state.panel) return state.panel;
    injectStyle();
    const panel = document.createElement('div');
    panel.id = PANEL_ID;
    panel.setAttribute('role', 'search');
    panel.setAttribute('aria-label', 'Find in page');

    const input = document.createElement('input');
    input.type = 'search';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.placeholder = 'Find';
    input.setAttribute('aria-label', 'Find in page');
    input.addEventListener('input', () => debouncedSearch(input.value));
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        event.stopPropagation();
        if (event.shiftKey) previous(); else next();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close();
      }
    });

    const counter = document.createElement('span');
    counter.setAttribute(COUNTER_ATTRIBUTE, '');
    counter.textContent = '0/0';
    const status = document.createElement('span');
    status.setAttribute(STATUS_ATTRIBUTE, '');

    panel.append(input, counter, makeButton('<', 'Find Previous', previous),
                 makeButton('>', 'Find Next', next), makeButton('x', 'Close Find', close), status);
    (document.body || document.documentElement).appendChild(panel);
    Object.assign(state, {panel, input, counter, status});
    return panel;
  }

  function refreshCounter() {
    if (!state.counter) return;
    const position = state.activeIndex >= 0 ? state.activeIndex + 1 : 0;
    state.counter.textContent =
        `${position}/${state.matches.length}${state.truncated ? '+' : ''}`;
    state.status.textContent = state.query && state.matches.length === 0 ? 'No results' : '';
  }

  // ---- matches --------------------------------------------------------------------------------

  function supportsCustomHighlights() {
    return typeof CSS !== 'undefined' && Boolean(CSS.highlights) &&
        typeof window.Highlight === 'function';
  }

  // Only these values make an element editable; any other one (and "false") leaves it as its
  // parent is.
  const EDITABLE_VALUES = new Set(['', 'true', 'plaintext-only']);

  function isEditableHost(element) {
    const value = element.getAttribute('contenteditable');
    return value !== null && EDITABLE_VALUES.has(value.toLowerCase());
  }

  // Whether text under this element is left out of the search; answers are kept per element for
  // one walk.
  function isSkipped(element, cache) {
    const chain = [];
    let skipped = false;
    for (let e = element; e; e = e.parentElement) {
      if (cache.has(e)) {
        skipped = cache.get(e);
        break;
      }
      chain.push(e);
      // Content-editable is inherited, so the attribute on this element or an ancestor is what
      // makes it so (reading isContentEditable would compute the style of every element).
      if (e === state.panel || SKIPPED_ELEMENTS.has(e.localName) || e.hidden ||
          e.getAttribute('aria-hidden') === 'true' || isEditableHost(e)) {
        skipped = true;
        break;
      }
    }
    for (const e of chain) cache.set(e, skipped);
    return skipped;
  }

  // The locale's lower case; the plain one, which is many times faster on a large page, wherever
  // the locale has no rules of its own (those touch I, J and their accented forms).
  const LOCALE_SPECIFIC_LETTERS = 'IJÌÍĨĮİ';
  const lowerCase =
      LOCALE_SPECIFIC_LETTERS.toLocaleLowerCase() === LOCALE_SPECIFIC_LETTERS.toLowerCase() ?
      (text) => text.toLowerCase() :
      (text) => text.toLocaleLowerCase();

  function collectMatches(query) {
    const needle = lowerCase(query);
    const found = {matches: [], truncated: false};
    if (!needle || !document.body || document.designMode === 'on') return found;
    const cache = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const step = Math.max(query.length, 1);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.nodeValue;
      if (!text || !node.parentElement || isSkipped(node.parentElement, cache)) continue;
      const haystack = lowerCase(text);
      for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + step)) {
        // Only a further match tells that the list is cut short.
        if (found.matches.length === MAX_MATCHES) {
          found.truncated = true;
          return found;
        }
        const end = Math.min(at + query.length, text.length);
        found.matches.push({node, start: at, end, range: null, mark: null});
      }
    }
    return found;
  }

  function rangeOf(match) {
    const range = document.createRange();
    range.setStart(match.node, match.start);
    range.setEnd(match.node, match.end);
    return range;
  }

  function highlight() {
    if (supportsCustomHighlights()) {
      for (const match of state.matches) match.range = rangeOf(match);
      CSS.highlights.set(MATCH_HIGHLIGHT, new Highlight(...state.matches.map((m) => m.range)));
      return;
    }
    // Marks, node by node from the last match to the first, so that earlier offsets stay valid.
    const byNode = new Map();
    for (const match of state.matches) {
      if (!byNode.has(match.node)) byNode.set(match.node, []);
      byNode.get(match.node).push(match);
    }
    for (const list of byNode.values()) {
      for (let i = list.length - 1; i >= 0; i -= 1) {
        const match = list[i];
        try {
          const mark = document.createElement('mark');
          mark.setAttribute(MARK_ATTRIBUTE, '');
          rangeOf(match).surroundContents(mark);
          match.mark = mark;
          state.marks.push(mark);
        } catch (error) {
          // A range that cannot be wrapped stays unmarked.
        }
      }
    }
  }

  function updateActive() {
    const active = state.matches[state.activeIndex];
    if (supportsCustomHighlights()) {
      if (active && active.range) CSS.highlights.set(ACTIVE_HIGHLIGHT, new Highlight(active.range));
      else CSS.highlights.delete(ACTIVE_HIGHLIGHT);
    }
    for (const mark of state.marks) mark.removeAttribute(ACTIVE_MARK_ATTRIBUTE);
    if (active && active.mark) active.mark.setAttribute(ACTIVE_MARK_ATTRIBUTE, '');
    keepActive(active);
  }

  function keepActive(active) {
    state.kept = null;
    if (!active) return;
    const anchor = state.anchor || (state.anchor = document.createRange());
    let anchored = true;
    try {
      // A mark and a match's range have followed the page's changes; the offsets may not have.
      if (active.mark && active.mark.parentNode) anchor.setStartBefore(active.mark);
      else if (active.range) anchor.setStart(active.range.startContainer, active.range.startOffset);
      else anchor.setStart(active.node, active.start);
      anchor.collapse(true);
    } catch (error) {
      anchored = false;
    }
    state.kept = {node: active.node, start: active.start, anchored};
  }

  // The match that a search of the changed page makes active: the one that was active when its
  // text node still holds it at the same offset, else the nearest one after where it was
  // (wrapping to the first).
  function keptIndex(kept) {
    const matches = state.matches;
    if (matches.length === 0) return -1;
    if (kept.node.isConnected) {
      const same = matches.findIndex((m) => m.node === kept.node && m.start === kept.start);
      if (same !== -1) return same;
    }
    const anchor = state.anchor;
    if (!kept.anchored || !anchor || !anchor.startContainer.isConnected) return 0;
    // The matches are in document order: the first one not before the anchor, by halving (a
    // comparison may walk a long list of siblings).
    let low = 0;
    let high = matches.length;
    try {
      while (low < high) {
        const middle = (low + high) >> 1;
        if (anchor.comparePoint(matches[middle].node, matches[middle].start) >= 0) high = middle;
        else low = middle + 1;
      }
    } catch (error) {
      return 0;
    }
    return low < matches.length ? low : 0;
  }

  function scrollToActive() {
    const active = state.matches[state.activeIndex];
    if (!active) return;
    const target = active.mark || active.node.parentElement;
    if (target && typeof target.scrollIntoView === 'function') {
      target.scrollIntoView({block: 'center', inline: 'nearest'});
    }
  }

  function clearHighlights() {
    if (typeof CSS !== 'undefined' && CSS.highlights) {
      CSS.highlights.delete(MATCH_HIGHLIGHT);
      CSS.highlights.delete(ACTIVE_HIGHLIGHT);
    }
    const parents = new Set();
    for (const mark of document.querySelectorAll(`mark[${MARK_ATTRIBUTE}]`)) {
      const parent = mark.parentNode;
      if (!parent) continue;
      parent.replaceChild(document.createTextNode(mark.textContent), mark);
      parents.add(parent);
    }
    for (const parent of parents) parent.normalize();
    state.marks = [];
  }

  // ---- searching ------------------------------------------------------------------------------

  function cancelPendingSearch() {
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
  }

  function stopObserving() {
    if (state.observer) state.observer.disconnect();
    state.observer = null;
  }

  function onMutations(records) {
    if (!state.isOpen || !state.query) return;
    const panel = state.panel;
    if (panel && records.every((r) => panel.contains(r.target))) return;
    // A search already waiting walks the changed page too; restarting its timer would let a page
    // that changes more often than the delay hold every search back, typed ones included.
    if (state.timer !== null) return;
    debouncedSearch(state.query, true);
  }

  function observe() {
    if (state.observer || !document.body) return;
    state.observer = new MutationObserver(onMutations);
    state.observer.observe(document.body, {childList: true, characterData: true, subtree: true});
  }

  // `keepPlace`: the page changed, not the query, so the active match stays where it still is
  // rather than going back to the first, and stepping through the matches goes on from it.
  function runSearch(query = state.query, keepPlace = false) {
    cancelPendingSearch();
    const kept = keepPlace && String(query) === state.query ? state.kept : null;
    state.query = String(query);
    stopObserving();
    try {
      clearHighlights();
      if (!state.query) {
        state.matches = [];
        state.activeIndex = -1;
        state.truncated = false;
        state.kept = null;
        refreshCounter();
        return;
      }
      const found = collectMatches(state.query);
      state.matches = found.matches;
      state.truncated = found.truncated;
      if (kept) state.activeIndex = keptIndex(kept);
      else state.activeIndex = state.matches.length > 0 ? 0 : -1;
      highlight();
      updateActive();
      refreshCounter();
      scrollToActive();
    } finally {
      if (state.isOpen) observe();
    }
  }

  function debouncedSearch(query, keepPlace = false) {
    cancelPendingSearch();
    state.timer = setTimeout(() => {
      state.timer = null;
      runSearch(query, keepPlace);
    }, SEARCH_DEBOUNCE_MS);
  }

  function move(delta) {
    if (!state.query && state.input && state.input.value) runSearch(state.input.value);
    const count = state.matches.length;
    if (count === 0) return summary();
    state.activeIndex = (state.activeIndex + delta + count) % count;
    updateActive();
    refreshCounter();
    scrollToActive();
    return summary();
  }

  function next() {
    return move(1);
  }

  function previous() {
    return move(-1);
  }

  function open() {
    ensurePanel();
    state.panel.setAttribute('data-visible', 'true');
    state.isOpen = true;
    observe();
    requestAnimationFrame(() => {
      if (!state.isOpen) return;
      state.input.focus();
      state.input.select();
    });
    if (state.input.value) runSearch(state.input.value);
    else refreshCounter();
    return summary();
  }

  function close() {
    cancelPendingSearch();
    state.isOpen = false;
    if (state.panel) state.panel.removeAttribute('data-visible');
    clearHighlights();
    stopObserving();
    state.matches = [];
    state.activeIndex = -1;
    state.truncated = false;
    state.kept = null;
    state.anchor = null;
    refreshCounter();
    return summary();
  }

  function search(query) {
    const text = query === undefined || query === null ? '' : String(query);
    if (state.input) state.input.value = text;
    runSearch(text);
    return summary();
  }

  window.yarlFind = {
    open,
    close,
    next,
    previous,
    search,
    getState: summary,
    getFindShortcutAction,
  };

  document.addEventListener('keydown', (event) => {
    const action = getFindShortcutAction(event);
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    window.yarlFind[action]();
  }, true);
})();
