// Quillmere's own page script. On a story page of the story site it collects the story chapter by
// chapter into IndexedDB and hands a finished EPUB to the library window (or downloads it); on the
// library site it opens story windows, drives their collection and feeds the result into the
// library's story-update form. The build fills in the story-site settings and appends the ZIP
// library; the library origin is that of the app's start URL.
(function () {
  'use strict';

  const STORY_HOST = '@YARL_STORY_HOST@';
  const STORY_NAME = '@YARL_STORY_NAME@';
  const STORY_PREFIX = '@YARL_STORY_PREFIX@';

  // Read now, before any script of the page could change the configuration object: every
  // message with chapters goes to this origin only.
  const LIBRARY_ORIGIN = (() => {
    try {
      const origin = new URL(window.yarlConfig.url).origin;
      return origin === 'null' ? '' : origin;
    } catch (_) {
      return '';
    }
  })();

  // The constructors, timers and functions the script names bare, as they are before any script
  // of the page runs: a page's own promise library or timer shim (or a page that means harm) that
  // takes their place must not settle the script's waits, end them early, word its failures or
  // learn the addresses they carry. What the panel stores and shows rests on these.
  const {
    Promise, Error, String, Blob, Proxy, Reflect, setTimeout, clearTimeout, setInterval,
    clearInterval,
  } = window;

  // Built-ins taken now, before any script of the page runs: old script libraries that a story
  // page may carry change them (Prototype's Array.prototype.toJSON, Array.prototype.entries and
  // Array.from, MooTools' Array.from, JSON libraries' stringify), and the chapters, the
  // collection document and the EPUB must not change with them. Nor may the page's scripts
  // learn the address of the EPUB that is downloaded (see `engineDownload`).
  const setter = (type, name) => Object.getOwnPropertyDescriptor(type.prototype, name).set;
  const getter = (type, name) => Object.getOwnPropertyDescriptor(type.prototype, name).get;
  const own = Object.freeze({
    stringify: JSON.stringify,
    parse: JSON.parse,
    arrayFrom: Array.from,
    entries: Array.prototype.entries,
    apply: Reflect.apply,
    computedStyle: window.getComputedStyle.bind(window),
    propertyValue: CSSStyleDeclaration.prototype.getPropertyValue,
    createObjectURL: URL.createObjectURL,
    revokeObjectURL: URL.revokeObjectURL,
    createElement: Document.prototype.createElement,
    setHref: setter(HTMLAnchorElement, 'href'),
    setDownload: setter(HTMLAnchorElement, 'download'),
    click: HTMLElement.prototype.click,
    // The engine's own: a page may replace the `then` that every promise inherits.
    then: Promise.prototype.then,
    defineProperty: Object.defineProperty,
    objectEntries: Object.entries,
    isArray: Array.isArray,
    hasOwn: Object.prototype.hasOwnProperty,
    addEventListener: EventTarget.prototype.addEventListener,
    messageOrigin: getter(MessageEvent, 'origin'),
    messageSource: getter(MessageEvent, 'source'),
    messageData: getter(MessageEvent, 'data'),
  });
  // A field of a message's data that the sender put there (none that the page's prototypes lend).
  const field = (data, name) => (own.apply(own.hasOwn, data, [name]) ? data[name] : undefined);

  // What the ZIP library takes from the global object when it loads (its own list, and the few
  // it names bare), as it is now: the library loads after the page's scripts, and the EPUB it
  // writes must not change with what they put in place of these.
  const ZIP_GLOBALS = (() => {
    const out = Object.create(null);
    const names = [
      'Array', 'Object', 'String', 'Number', 'BigInt', 'Math', 'Date', 'Map', 'Set', 'Response',
      'URL', 'Error', 'Uint8Array', 'Uint16Array', 'Uint32Array', 'DataView', 'Blob', 'Promise',
      'TextEncoder', 'TextDecoder', 'document', 'crypto', 'btoa', 'TransformStream',
      'ReadableStream', 'WritableStream', 'CompressionStream', 'DecompressionStream', 'navigator',
      'Worker', 'Symbol', 'setTimeout', 'clearTimeout', 'structuredClone', 'Int32Array', 'isNaN',
      'encodeURIComponent',
    ];
    for (let i = 0; i < names.length; i++) out[names[i]] = window[names[i]];
    return Object.freeze(out);
  })();

  const RUNTIME_ID = 'quillmere';
  const MAX_BYTES = 134217728;
  const MAX_CHAPTERS = 9995;
  const TAB_KEY = 'quillmere-collector-tab';
  const LAST_BOOK_KEY = 'quillmere-yarl-last-book';
  const RETURN_FRAGMENT = '#quillmere-return';
  const STORY_INPUT = 'input[type=file][data-quillmere-story]';
  const KEPT_ELEMENTS = [
    'p', 'br', 'hr', 'strong', 'b', 'em', 'i', 'u', 's', 'sup', 'sub', 'blockquote', 'div', 'ol',
    'ul', 'li', 'h2', 'h3',
  ];
  const KEPT = new Set(KEPT_ELEMENTS);
  // What a chapter never keeps: scripts and styles, embedded documents and objects, and the
  // fallback content of video, audio and canvas, which only a browser that cannot play or draw
  // them shows.
  const DROPPED = new Set([
    'SCRIPT', 'STYLE', 'NOSCRIPT', 'IFRAME', 'OBJECT', 'VIDEO', 'AUDIO', 'CANVAS',
  ]);
  const PANEL_STYLE =
    'position:sticky;top:0;z-index:2147483647;padding:12px;background:Canvas;' +
    'color:CanvasText;border:1px solid GrayText;font:14px/1.5 system-ui';

  const TEXT = {
    finishVerification: 'Finish verification and open a story chapter first.',
    reloadChapter: 'Reload the chapter so its chapter list can be verified.',
    emptyChapter: 'The chapter is empty.',
    collectFirst: 'Collect this story first.',
    chaptersChanged: 'The saved chapters changed. Collect this story again.',
    epubTooLarge: 'This EPUB exceeds Quillmere’s 128 MiB upload limit.',
    collectionTooLarge: 'The collection exceeds 128 MiB.',
    notConfirmed:
      'Quillmere did not confirm the update. Open Story updates and retry Download EPUB.',
    downloadNotStarted: 'The download did not start. Try Download EPUB again.',
    notSaved: 'The EPUB could not be saved in Downloads.',
    couldNotSave: 'Could not save chapters.',
    unknownAction: 'Unknown collector action.',
    submitted: 'Update submitted in Quillmere.',
    sentToDownloads: 'EPUB sent to Downloads.',
    sentToDownloadsChoose: 'EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.',
    retrySuffix: ' Use Resume collection or Download EPUB to retry.',
    fileTooLarge: 'This file exceeds 128 MiB.',
    incompleteCollection: 'Choose a complete collection for this story.',
    invalidChapter: 'Invalid chapter.',
    invalidMarkup: 'Invalid chapter markup.',
    toFinish: 'Open the matching book’s Story updates to finish.',
    openInQuillmere: 'Open this story in Quillmere.',
    waitForForm: 'Open the existing book’s Story updates tab and wait for its replacement form.',
    bookChanged: 'The selected book changed. Open the matching story again.',
    couldNotOpen: 'The story window could not open. Try opening it again.',
    opening: 'Opening a separate window…',
    windowClosed: 'Window closed.',
    slowWindow: 'The new window is taking longer to load.',
    updateSubmitted: 'Update submitted. Check Story updates for its progress.',
    downloadHelp:
      'If the chapter opens directly, use Collect this story in the story window. Chapters ' +
      'collect automatically. Complete Cloudflare verification when asked; collection then resumes.',
  };

  // ---- Addresses ----

  function parse(address) {
    try {
      return new URL(address, document.baseURI);
    } catch (_) {
      return null;
    }
  }

  function storyHost(url, prefixes) {
    return prefixes.some((prefix) => url.host === prefix + STORY_HOST);
  }

  const ALL_HOSTS = ['', 'www.', 'm.'];
  const FORM_HOSTS = ['', 'www.'];

  // The story page address of the mode test and `storyId`: the id, or null.
  function storyId(address) {
    const url = parse(address);
    if (!url || url.protocol !== 'https:' || !storyHost(url, ALL_HOSTS)) return null;
    const match = /^\/s\/(\d+)(?:\/|$)/.exec(url.pathname);
    return match ? match[1] : null;
  }

  function isStoryLink(address) {
    const url = parse(address);
    if (!url || url.protocol !== 'https:' || !storyHost(url, ALL_HOSTS)) return false;
    return /^\/s\/\d+(?:\/|$)/.test(url.pathname) || url.pathname === '/login.php';
  }

  function isDialogStoryLink(address) {
    const url = parse(address);
    return (
      !!url && url.protocol === 'https:' && storyHost(url, ALL_HOSTS) &&
      /^\/s\/\d+/.test(url.pathname)
    );
  }

  function isInstallFormStory(address) {
    const url = parse(address);
    return (
      !!url && (url.protocol === 'http:' || url.protocol === 'https:') &&
      storyHost(url, FORM_HOSTS) && /^\/s\/\d+/.test(url.pathname)
    );
  }

  // The URL parser lower-cases the scheme, so any spelling of http or https passes.
  function prepareFormStoryId(address) {
    const url = parse(address);
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return null;
    if (!storyHost(url, FORM_HOSTS)) return null;
    const match = /^\/s\/(\d+)(?:\/|$)/.exec(url.pathname);
    return match ? match[1] : null;
  }

  function importStoryId(address) {
    const match = /\/s\/(\d+)(?:\/|$)/.exec(String(address || ''));
    return match ? match[1] : null;
  }

  function canonicalStoryUrl(id) {
    return 'https://www.' + STORY_HOST + '/s/' + id + '/1/';
  }

  function epubName(id) {
    return STORY_PREFIX + '-' + id + '.epub';
  }

  const storyPrefix = (id) => 'story:' + id + ':';
  const collectKey = (id) => 'collect:' + id;

  // ---- Text ----

  // What no text may carry into the EPUB: the characters that XML does not allow (C0 controls
  // other than tab, line feed and carriage return, lone surrogates, U+FFFE and U+FFFF) and the
  // other noncharacters, which XML asks documents to avoid. Matched unit by unit, with the
  // surrogates paired by hand: the engine's Unicode mode takes a lone high surrogate and a
  // character from U+FC00 on for a pair and keeps both, and the XML parser of an import then
  // stops at the surrogate without an error, dropping the rest of the chapter.
  const NOT_XML = (() => {
    // The high surrogates of the last two code points of planes 1 to 16.
    let highs = '';
    for (let plane = 1; plane <= 16; plane++) {
      highs += '\\u' + (0xd800 + (plane - 1) * 0x40 + 0x3f).toString(16);
    }
    return new RegExp(
      '[\\u0000-\\u0008\\u000B\\u000C\\u000E-\\u001F\\uFDD0-\\uFDEF\\uFFFE\\uFFFF]|' +
        '[' + highs + '][\\uDFFE\\uDFFF]|' +
        '[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]',
      'g',
    );
  })();
  const clean = (text) => String(text).replace(NOT_XML, '');
  // A title, author or heading that shows something once cleaned.
  const isNamed = (text) => typeof text === 'string' && clean(text).trim() !== '';
  const escapeClean = (text) =>
    text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const escapeText = (text) => escapeClean(clean(text));
  const metadataText = (text) =>
    '<![CDATA[' + clean(text).replace(/\]\]>/g, ']]]]><![CDATA[>') + ']]>';

  // ---- Chapter markup ----
  //
  // A chapter is first read into a small tree (a string is text, cleaned but not escaped; an
  // element is {name, children}), then its nesting is repaired into one that XHTML allows, then
  // it is written out. The page's markup and an imported chapter take the same way.

  const INLINE = new Set(['strong', 'b', 'em', 'i', 'u', 's', 'sup', 'sub']);
  const PHRASING_BLOCKS = new Set(['p', 'h2', 'h3']); // blocks that hold inline content only
  const LISTS = new Set(['ol', 'ul']);
  const VOID = new Set(['br', 'hr']);

  const element = (name, children) => ({ name, children });
  const isText = (node) => typeof node === 'string';
  const isWhiteSpace = (node) => isText(node) && /^[\t\n\r ]*$/.test(node);
  const isInline = (node) => isText(node) || node.name === 'br' || INLINE.has(node.name);
  const isItem = (node) => !isText(node) && node.name === 'li';

  function shows(node) {
    if (isText(node)) return !isWhiteSpace(node);
    if (VOID.has(node.name)) return true;
    for (const child of node.children) if (shows(child)) return true;
    return false;
  }

  function append(out, nodes) {
    for (const node of nodes) out.push(node);
  }

  // Where inline content goes: whether the line it fills has shown words yet (`started`), and
  // whether a break is owed before the next words (`owed`), for a block that began or ended there
  // without an element of its own to keep it apart. An element that lies apart starts a line of
  // its own and ends the one it was in.
  const newLine = () => ({ started: false, owed: false });
  const endLine = (line) => {
    line.started = false;
    line.owed = false;
  };

  // Words that show go onto `line` next: first the break owed between them and those before.
  function startWords(out, line) {
    if (line.owed && line.started) out.push(element('br', []));
    line.started = true;
    line.owed = false;
  }

  // Text onto `line`, after the break owed between its words and those before.
  function putText(text, out, line) {
    if (text === '') return;
    if (!isWhiteSpace(text)) startWords(out, line);
    out.push(text);
  }

  // The deepest nesting a chapter keeps, counted from its body. The re-check's XML parser takes
  // 5000 levels at most, and many readers' parsers 256 for the whole document; a page's script
  // can nest elements without limit.
  const MAX_DEPTH = 200;

  // Past the deepest nesting kept, what lies inside `root` keeps its text, with a line break
  // wherever its parts lie apart. `read(node)` answers a node's text, null for a node that shows
  // nothing, or {apart, children} for an element. `line` is the line that the content goes on
  // (that of the words around it, for an inline `root`), and owes the break that a block at the
  // content's end leaves. Walked without recursion, to any depth.
  function flatContent(root, read, out, line = newLine()) {
    const END = {}; // the end of an element that lies apart
    const stack = [];
    const push = (children) => {
      for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
    };
    push(read(root).children);
    while (stack.length > 0) {
      const node = stack.pop();
      const part = node === END ? null : read(node);
      if (node === END) {
        line.owed = true;
      } else if (isText(part)) {
        putText(part, out, line);
      } else if (part) {
        if (part.apart) {
          line.owed = true;
          stack.push(END);
        }
        push(part.children);
      }
    }
    return out;
  }

  // What the engine lays out apart from its neighbours (a block, a list item, a table and its
  // parts, a flex or grid box, ...). Where it has no layout (display: none), and past the nesting
  // a chapter keeps, where each answer of the engine costs time that grows with the depth (and
  // past about 500 levels it renders nothing), and for a float, what the element's name lays out
  // so.
  const APART_BY_NAME = new Set([
    'address', 'article', 'aside', 'blockquote', 'caption', 'center', 'dd', 'details', 'dialog',
    'dir', 'div', 'dl', 'dt', 'fieldset', 'figcaption', 'figure', 'footer', 'form', 'h1', 'h2',
    'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'hr', 'legend', 'li', 'listing', 'main', 'menu',
    'nav', 'ol', 'optgroup', 'option', 'p', 'plaintext', 'pre', 'search', 'section', 'summary',
    'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul', 'xmp',
  ]);
  function liesApart(node, laidOut) {
    const name = node.localName;
    if (KEPT.has(name) && !INLINE.has(name)) return true;
    const style = laidOut ? own.computedStyle(node) : null;
    const value = (property) => own.apply(own.propertyValue, style, [property]);
    const display = style ? value('display') : '';
    if (display === 'none' || display === '') return APART_BY_NAME.has(name);
    if (display === 'contents' || /^(?:inline|ruby|math)\b/.test(display)) return false;
    // The engine makes every float a block, also a letter floated out of its word (a drop cap),
    // which the page still shows as part of that word: a float lies apart by its element's name.
    return value('float') === 'none' || APART_BY_NAME.has(name);
  }

  function pagePart(node, laidOut = true) {
    if (node.nodeType === Node.TEXT_NODE) return clean(node.data);
    if (!(node instanceof HTMLElement)) return null;
    if (node.hasAttribute('hidden') || DROPPED.has(node.tagName)) return null;
    return { apart: liesApart(node, laidOut), children: node.childNodes };
  }
  const deepPagePart = (node) => pagePart(node, false);

  // The attribute-free elements of the short list, cleaned text, nothing that could run. Another
  // element that the page lays out apart stands as a div, so that its words stay apart from
  // those around it; the others give their content alone, on the `line` of the words around.
  function sanitise(node, out, depth, line) {
    const part = pagePart(node);
    if (part === null) return;
    if (isText(part)) {
      putText(part, out, line);
      return;
    }
    const name = node.localName;
    if (VOID.has(name)) {
      out.push(element(name, []));
      endLine(line);
      return;
    }
    const kept = KEPT.has(name);
    const children = kept || part.apart ? [] : out;
    const inner = part.apart ? newLine() : line;
    if (depth >= MAX_DEPTH) {
      flatContent(node, deepPagePart, children, inner);
    } else {
      const list = part.children;
      for (let i = 0; i < list.length; i++) sanitise(list[i], children, depth + 1, inner);
    }
    if (kept) {
      const same = element(name, children);
      out.push(part.apart && INLINE.has(name) ? element('div', [same]) : same);
    } else if (part.apart) {
      out.push(element('div', children));
    }
    if (part.apart) endLine(line);
  }

  function importedPart(node) {
    if (node.nodeType === Node.TEXT_NODE) return clean(node.data);
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    return { apart: !INLINE.has(node.tagName), children: node.childNodes };
  }

  // An imported chapter, parsed and checked: every element is a kept one without attributes.
  // Character references may still have brought in what no text may carry; a br or hr with
  // content keeps the content after it. `line` as for `sanitise`.
  function importedTree(list, out, depth, line = newLine()) {
    for (let i = 0; i < list.length; i++) {
      const node = list[i];
      if (node.nodeType === Node.TEXT_NODE) {
        putText(clean(node.data), out, line);
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        const isVoid = VOID.has(node.tagName);
        const apart = !isVoid && !INLINE.has(node.tagName);
        const children = isVoid ? out : [];
        if (isVoid) {
          out.push(element(node.tagName, []));
          endLine(line);
        }
        const inner = apart ? newLine() : line;
        if (depth >= MAX_DEPTH) flatContent(node, importedPart, children, inner);
        else importedTree(node.childNodes, children, depth + 1, inner);
        if (!isVoid) out.push(element(node.tagName, children));
        if (apart) endLine(line);
      }
    }
    return out;
  }

  function treePart(node) {
    return isText(node) ? node : { apart: !INLINE.has(node.name), children: node.children };
  }

  // The repaired tree within the deepest nesting kept (repairs can add levels): an element at
  // that depth keeps its text only, a list there becomes a div, which holds text where a list
  // cannot.
  function limitDepth(nodes, depth) {
    for (let i = 0; i < nodes.length; i++) {
      const node = nodes[i];
      if (isText(node) || VOID.has(node.name)) continue;
      if (depth < MAX_DEPTH) {
        limitDepth(node.children, depth + 1);
      } else if (node.children.some((child) => !isText(child) && child.name !== 'br')) {
        const name = LISTS.has(node.name) ? 'div' : node.name;
        nodes[i] = element(name, flatContent(node, treePart, []));
      }
    }
    return nodes;
  }

  // Flow content (the chapter's body, div, blockquote, li). List items outside a list are
  // gathered into one.
  function repairFlow(nodes) {
    const out = [];
    let looseList = null;
    for (const node of nodes) {
      if (isItem(node)) {
        if (!looseList) {
          looseList = element('ul', []);
          out.push(looseList);
        }
        looseList.children.push(element('li', repairFlow(node.children)));
        continue;
      }
      if (looseList && isWhiteSpace(node)) {
        looseList.children.push(node);
        continue;
      }
      looseList = null;
      if (isText(node) || VOID.has(node.name)) {
        out.push(node);
      } else if (INLINE.has(node.name)) {
        const inner = repairFlow(node.children);
        if (inner.every(isInline)) out.push(element(node.name, inner));
        else append(out, distribute(node.name, inner));
      } else if (PHRASING_BLOCKS.has(node.name)) {
        out.push(element(node.name, repairPhrasing(node.children)));
      } else if (LISTS.has(node.name)) {
        out.push(element(node.name, repairList(node.children)));
      } else {
        out.push(element(node.name, repairFlow(node.children)));
      }
    }
    return out;
  }

  // An inline element around blocks (<strong><p>…</p></strong>) goes inside each block instead,
  // and around each run of inline content between them.
  function distribute(name, nodes) {
    const out = [];
    let run = [];
    const flush = () => {
      if (run.every(isWhiteSpace)) append(out, run);
      else out.push(element(name, run));
      run = [];
    };
    for (const node of nodes) {
      if (isInline(node)) {
        run.push(node);
      } else {
        flush();
        out.push(wrapInside(name, node));
      }
    }
    flush();
    return out;
  }

  function wrapInside(name, block) {
    if (VOID.has(block.name)) return block;
    if (PHRASING_BLOCKS.has(block.name)) {
      return element(block.name, block.children.length > 0 ? [element(name, block.children)] : []);
    }
    if (LISTS.has(block.name)) {
      return element(
        block.name,
        block.children.map((item) => (isText(item) ? item : wrapInside(name, item))),
      );
    }
    return element(block.name, distribute(name, block.children));
  }

  // Inline content (p, h2, h3 and what is inside them): a block in here keeps its content but
  // not its element, on a line of its own. An inline element's content goes on with the `line`
  // around it, so a block inside it is apart from the words before and after the element too.
  function repairPhrasing(nodes, line = newLine()) {
    const out = [];
    const put = (node) => {
      if (!isText(node) && node.name === 'br') {
        out.push(node);
        line.started = true;
        line.owed = false;
        return;
      }
      if (shows(node)) startWords(out, line);
      out.push(node);
    };
    for (const node of nodes) {
      if (isText(node) || node.name === 'br') {
        put(node);
      } else if (INLINE.has(node.name)) {
        // A break owed before the element goes before it, if it shows anything: its content
        // then starts a line.
        const inner = { started: line.started && !line.owed, owed: false };
        const same = element(node.name, repairPhrasing(node.children, inner));
        if (shows(same)) {
          put(same);
          line.owed = inner.owed;
        } else {
          out.push(same);
          line.owed = line.owed || inner.owed;
        }
      } else {
        line.owed = true;
        if (node.name !== 'hr') for (const part of repairPhrasing(node.children)) put(part);
        line.owed = true;
      }
    }
    return out;
  }

  // List content: items only; anything between them becomes an item of its own.
  function repairList(nodes) {
    const out = [];
    let run = [];
    const flush = () => {
      if (run.every(isWhiteSpace)) append(out, run);
      else out.push(element('li', repairFlow(run)));
      run = [];
    };
    for (const node of nodes) {
      if (isItem(node)) {
        flush();
        out.push(element('li', repairFlow(node.children)));
      } else {
        run.push(node);
      }
    }
    flush();
    return out;
  }

  function serialize(nodes) {
    let out = '';
    for (const node of nodes) {
      if (isText(node)) out += escapeClean(node);
      else if (VOID.has(node.name)) out += '<' + node.name + '/>';
      else out += '<' + node.name + '>' + serialize(node.children) + '</' + node.name + '>';
    }
    return out;
  }

  const written = (tree) => serialize(limitDepth(repairFlow(tree), 1));

  // The chapter markup that the EPUB carries, from the page's nodes.
  function markup(nodes) {
    const tree = [];
    const line = newLine();
    for (let i = 0; i < nodes.length; i++) sanitise(nodes[i], tree, 1, line);
    return written(tree);
  }

  // An imported chapter body as the EPUB carries it, or null when it is not markup that the
  // collector writes: well-formed XML of attribute-free kept elements.
  function importedMarkup(body) {
    const text = clean(body);
    if (text.includes('<?') || text.includes('<!')) return null;
    const xml = new DOMParser().parseFromString('<body>' + text + '</body>', 'application/xml');
    if (xml.doctype || xml.getElementsByTagName('parsererror').length > 0) return null;
    const root = xml.documentElement;
    if (!root || root.tagName !== 'body' || root.attributes.length > 0) return null;
    for (const child of root.getElementsByTagName('*')) {
      if (child.attributes.length > 0 || !KEPT.has(child.tagName)) return null;
    }
    return written(importedTree(root.childNodes, [], 1));
  }

  // ---- The extension-style runtime ----

  function createRuntime() {
    let listener = null;
    const runtime = {
      id: RUNTIME_ID,
      onMessage: {
        addListener(fn) {
          listener = fn;
        },
      },
      sendMessage: null,
    };
    function send(request) {
      return new Promise((resolve, reject) => {
        let answered = false;
        const respond = (answer) => {
          if (answered) return;
          answered = true;
          if (answer && typeof answer === 'object' && answer.error) {
            reject(new Error(String(answer.error)));
          } else {
            resolve(answer);
          }
        };
        if (!listener) {
          respond(undefined);
          return;
        }
        let later;
        try {
          later = listener(request, { id: RUNTIME_ID }, respond);
        } catch (error) {
          answered = true;
          reject(error);
          return;
        }
        if (later !== true) respond(undefined);
      });
    }
    return { runtime, send, storage: { local: null } };
  }

  function openDatabase() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open('quillmere-chapters', 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains('chapters')) {
          request.result.createObjectStore('chapters');
        }
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error('The chapter database is blocked.'));
    });
  }

  // `storage.local` on IndexedDB: each call is one transaction and settles when it completes.
  function databaseStorage(db) {
    const run = (mode, work) =>
      new Promise((resolve, reject) => {
        let transaction;
        try {
          transaction = db.transaction('chapters', mode);
        } catch (error) {
          reject(error);
          return;
        }
        const result = work(transaction.objectStore('chapters'));
        transaction.oncomplete = () => resolve(result.value);
        transaction.onabort = () => reject(transaction.error || new Error(TEXT.couldNotSave));
        // Committed at once rather than when the page's task ends: a page that is being left
        // (and kept for going back) would otherwise hold the transaction open and block every
        // later write of the other pages.
        if (typeof transaction.commit === 'function') transaction.commit();
      });
    return {
      get(keys) {
        const list = own.isArray(keys) ? keys : [keys];
        return run('readonly', (store) => {
          const result = { value: {} };
          for (let i = 0; i < list.length; i++) {
            const key = list[i];
            result.value[key] = undefined;
            const request = store.get(key);
            request.onsuccess = () => {
              result.value[key] = request.result;
            };
          }
          return result;
        });
      },
      getKeys() {
        return run('readonly', (store) => {
          const result = { value: [] };
          const request = store.getAllKeys();
          request.onsuccess = () => {
            result.value = request.result;
          };
          return result;
        });
      },
      set(items) {
        return run('readwrite', (store) => {
          const list = own.objectEntries(items);
          for (let i = 0; i < list.length; i++) store.put(list[i][1], list[i][0]);
          return { value: undefined };
        });
      },
      remove(keys) {
        return run('readwrite', (store) => {
          for (let i = 0; i < keys.length; i++) store.delete(keys[i]);
          return { value: undefined };
        });
      },
    };
  }

  // The library's `storage.local`: the collection values of the import under way.
  function valuesStorage(values) {
    return {
      async get(keys) {
        const result = {};
        for (const key of Array.isArray(keys) ? keys : [keys]) result[key] = values.get(key);
        return result;
      },
      async getKeys() {
        return own.arrayFrom(values.keys());
      },
    };
  }

  // ---- ZIP library and EPUB ----

  function loadZipLibrary() {
    const module = { exports: {} };
    // eslint-disable-next-line no-unused-vars
    const exports = module.exports;
    // The library takes its built-ins from the global object when it loads, after the page's
    // scripts: it is given them as they were at document start. Its writer copies with
    // Array.from and walks the copy with entries(), which the page can change on the engine's own
    // Array too: its arrays keep the engine's own two.
    class ZipArray extends ZIP_GLOBALS.Array {}
    own.defineProperty(ZipArray, 'from', { value: own.arrayFrom });
    own.defineProperty(ZipArray.prototype, 'entries', { value: own.entries });
    const globalThis = new Proxy(window, {
      get: (target, key) =>
        key === 'Array' ? ZipArray : key in ZIP_GLOBALS ? ZIP_GLOBALS[key] : target[key],
    });
    // eslint-disable-next-line no-unused-vars
    const { Int32Array, isNaN, encodeURIComponent } = ZIP_GLOBALS;
    /* @ZIP_LIBRARY@ */
    module.exports.configure({ useWebWorkers: false });
    return module.exports;
  }

  // Settles once every promise of `list` has fulfilled, or with the first rejection: Promise.all
  // with the built-ins taken at document start (Promise.all asks the page's `resolve` and `then`).
  function all(list) {
    return new Promise((resolve, reject) => {
      let left = list.length;
      if (left === 0) resolve();
      const done = () => {
        if (--left === 0) resolve();
      };
      for (let i = 0; i < list.length; i++) own.apply(own.then, list[i], [done, reject]);
    });
  }

  function utcStamp(date) {
    return date.toISOString().replace(/\.\d+Z$/, 'Z');
  }

  const ADDS_AT_ONCE = 8;
  const XML_DECLARATION = '<?xml version="1.0" encoding="utf-8"?>\n';

  function xhtmlDocument(title, body) {
    return (
      XML_DECLARATION +
      '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">\n' +
      '<head>\n<title>' + title + '</title>\n</head>\n<body>\n' + body + '\n</body>\n</html>\n'
    );
  }

  // The story info and every chapter record of a story, read at once.
  async function readStory(storage, id) {
    const prefix = storyPrefix(id);
    const info = (await storage.get(prefix + 'info'))[prefix + 'info'];
    if (
      !info || !Number.isInteger(info.count) || info.count < 1 || !isNamed(info.title) ||
      !isNamed(info.author)
    ) {
      throw new Error(TEXT.collectFirst);
    }
    const keys = [];
    for (let n = 1; n <= info.count; n++) keys.push(prefix + n);
    return { info, stored: await storage.get(keys) };
  }

  // The collection document, written field by field with the JSON writer taken at document
  // start: only texts and numbers go through it, so no `toJSON` of the page's prototypes is
  // asked and the page's JSON object is never used.
  function collectionFile(id, info, chapters) {
    const json = own.stringify;
    const parts = [
      '{"version":1,"id":' + json(id) + ',"info":{"title":' + json(info.title) + ',"author":' +
        json(info.author) + ',"count":' + json(info.count) + '},"chapters":[',
    ];
    for (let i = 0; i < chapters.length; i++) {
      parts.push(
        (i > 0 ? ',' : '') + '{"heading":' + json(chapters[i].heading) + ',"body":' +
          json(chapters[i].body) + '}',
      );
    }
    parts.push(']}');
    return new Blob(parts, { type: 'application/octet-stream' });
  }

  // `repaired`: every chapter in `storage` has been checked and repaired already (the library's
  // imported ones), so none is parsed a second time.
  function makeEpubBuilder(zip, storage, { repaired = false } = {}) {
    return async function buildStoryEpub(id) {
      const prefix = storyPrefix(id);
      const { info, stored } = await readStory(storage, id);

      const writer = new zip.ZipWriter(new zip.BlobWriter('application/epub+zip'), {
        useWebWorkers: false,
      });
      await writer.add('mimetype', new zip.TextReader('application/epub+zip'), {
        level: 0,
        extendedTimestamp: false,
        dataDescriptor: false,
      });
      await writer.add(
        'META-INF/container.xml',
        new zip.TextReader(
          '<?xml version="1.0"?>\n' +
            '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">\n' +
            '<rootfiles>\n<rootfile full-path="content.opf" ' +
            'media-type="application/oebps-package+xml"/>\n</rootfiles>\n</container>\n',
        ),
      );
      // Documents are added several at a time (the writer compresses them side by side and
      // keeps them in this order), each made only when its turn comes, so that the page does
      // not hold every chapter twice.
      const headings = [];
      for (let n = 1; n <= info.count; n++) {
        const chapter = stored[prefix + n];
        if (!chapter || typeof chapter.body !== 'string') throw new Error(TEXT.chaptersChanged);
        // The database may hold chapters that an earlier collector stored, or that the story
        // site's own scripts, which share it, put there: each is checked and repaired as an
        // imported one is.
        const body = repaired ? chapter.body : importedMarkup(chapter.body);
        if (body === null) throw new Error(TEXT.chaptersChanged);
        stored[prefix + n] = { body };
        // A heading with nothing to show would leave the chapter and its entry in the table of
        // contents without a name: the chapter's number stands in.
        const heading = typeof chapter.heading === 'string' ? chapter.heading : '';
        headings.push(escapeText(isNamed(heading) ? heading : String(n)));
      }
      const documents = [];
      for (let n = 1; n <= info.count; n++) {
        documents.push([
          'chapter' + n + '.xhtml',
          () => {
            const text = xhtmlDocument(
              headings[n - 1],
              '<h1>' + headings[n - 1] + '</h1>\n' + stored[prefix + n].body,
            );
            delete stored[prefix + n];
            return text;
          },
        ]);
      }
      const title = escapeText(info.title);
      const toc = headings
        .map((heading, i) => '<li><a href="chapter' + (i + 1) + '.xhtml">' + heading + '</a></li>')
        .join('\n');
      documents.push([
        'nav.xhtml',
        () => xhtmlDocument(
          title,
          '<nav epub:type="toc">\n<h1>' + title + '</h1>\n<ol>\n' + toc + '\n</ol>\n</nav>',
        ),
      ]);
      const source = canonicalStoryUrl(id);
      const items = [];
      const refs = [];
      for (let n = 1; n <= info.count; n++) {
        items.push(
          '<item id="c' + n + '" href="chapter' + n + '.xhtml" media-type="application/xhtml+xml"/>',
        );
        refs.push('<itemref idref="c' + n + '"/>');
      }
      documents.push([
        'content.opf',
        () => XML_DECLARATION +
          '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">\n' +
          '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">\n' +
          '<dc:identifier id="uid">' + source + '</dc:identifier>\n' +
          '<dc:source>' + source + '</dc:source>\n' +
          '<dc:title>' + metadataText(info.title) + '</dc:title>\n' +
          '<dc:creator>' + metadataText(info.author) + '</dc:creator>\n' +
          '<dc:language>und</dc:language>\n' +
          '<meta property="dcterms:modified">' + utcStamp(new Date()) + '</meta>\n' +
          '</metadata>\n<manifest>\n' +
          '<item id="nav" properties="nav" href="nav.xhtml" media-type="application/xhtml+xml"/>\n' +
          items.join('\n') + '\n</manifest>\n<spine>\n' + refs.join('\n') + '\n</spine>\n' +
          '</package>\n',
      ]);
      for (let i = 0; i < documents.length; i += ADDS_AT_ONCE) {
        await all(
          documents
            .slice(i, i + ADDS_AT_ONCE)
            .map(([name, make]) => writer.add(name, new zip.TextReader(make()), { keepOrder: true })),
        );
      }
      const blob = await writer.close();
      if (blob.size > MAX_BYTES) throw new Error(TEXT.epubTooLarge);
      return { blob, info };
    };
  }

  // ---- Engine downloads ----
  //
  // A story page is granted no page command, so the app tells it how the engine's download of
  // one of its addresses ended by calling `__YARL_DOWNLOAD_ENDED__` (hooks.cpp), a property
  // defined before any script of the page runs that no script can replace or remove. The call
  // counts only for an address that a download here waits for; the page's scripts never learn
  // it, for it is made and clicked with the built-ins taken at document start, on a link that
  // never enters the document.

  const downloadsWaiting = Object.create(null);
  // How each address that this page handed on ended, in the word of the app (the engine's
  // download) or of the library window (the hand-over): the delivery text of a save, or false for
  // a download that was not saved. A page that changes how promises settle (their `then`, the
  // `constructor` that `await` asks for) can make any wait in the script answer anything; a save
  // is recorded only when its address is found here.
  const outcomes = Object.create(null);
  // The engine writes the EPUB from the page's memory: a download that has sent no word within a
  // minute is taken for one that never started.
  const DOWNLOAD_WAIT = 60000;

  function listenForDownloads() {
    Object.defineProperty(window, '__YARL_DOWNLOAD_ENDED__', {
      value: Object.freeze(function (url, saved) {
        if (typeof url !== 'string' || typeof saved !== 'boolean') return;
        const settle = downloadsWaiting[url];
        if (settle) settle(saved);
      }),
    });
  }

  // Has the engine download `url` as `name`; answers whether the app saved it, or undefined when
  // no word came in time.
  function engineDownload(url, name) {
    return new Promise((resolve) => {
      const settle = (saved) => {
        clearTimeout(timer);
        delete downloadsWaiting[url];
        if (saved !== undefined) outcomes[url] = saved ? TEXT.sentToDownloadsChoose : false;
        resolve(saved);
      };
      const timer = setTimeout(() => settle(undefined), DOWNLOAD_WAIT);
      downloadsWaiting[url] = settle;
      const link = own.apply(own.createElement, document, ['a']);
      own.apply(own.setHref, link, [url]);
      own.apply(own.setDownload, link, [name]);
      own.apply(own.click, link, []);
    });
  }

  // ---- Story mode ----

  function tabIdentity() {
    let value = NaN;
    try {
      const text = sessionStorage.getItem(TAB_KEY);
      if (text !== null && /^\d+$/.test(text)) value = Number(text);
    } catch (_) {
      // Unreadable: a new one.
    }
    if (!Number.isSafeInteger(value) || value <= 0) {
      value = 0;
      while (value === 0) value = Math.floor(Math.random() * (2 ** 53 - 1));
      try {
        sessionStorage.setItem(TAB_KEY, String(value));
      } catch (_) {
        // Kept for this page only.
      }
    }
    return value;
  }

  async function setupStory(shim) {
    const id = storyId(location.href);
    const chapterMatch = /^\/s\/(\d+)(?:\/(\d+))?(?:\/|$)/.exec(location.pathname);
    const db = await openDatabase();
    const storage = databaseStorage(db);
    shim.storage.local = storage;
    const zip = loadZipLibrary();
    const buildStoryEpub = makeEpubBuilder(zip, storage);
    const ownTab = tabIdentity();

    let libraryWindow = null;
    let pending = null;

    // Only a message that another window posted counts (not one the page's scripts made and
    // dispatched), read with the listener and the event's getters taken at document start.
    own.apply(own.addEventListener, window, [
      'message',
      (event) => {
        if (!event.isTrusted) return;
        const source = own.apply(own.messageSource, event, []);
        if (own.apply(own.messageOrigin, event, []) !== LIBRARY_ORIGIN || !source) return;
        const data = own.apply(own.messageData, event, []);
        if (!data || typeof data !== 'object' || field(data, 'id') !== id) return;
        const type = field(data, 'type');
        if (type === 'quillmere:collection-result') {
          const answered = pending && field(data, 'requestId') === pending.requestId;
          if (answered && source === libraryWindow) {
            const handOver = pending;
            pending = null;
            const error = field(data, 'error');
            if (error) {
              handOver.reject(new Error(String(error)));
            } else {
              outcomes[handOver.url] = TEXT.submitted;
              handOver.resolve({ downloadId: 0, message: TEXT.submitted });
            }
          }
          return;
        }
        if (type !== 'quillmere:collect') return;
        libraryWindow = source;
        const started = own.apply(own.then, shim.send({ type: 'status' }), [
          (answer) =>
            answer && answer.active === false ? shim.send({ type: 'start' }) : undefined,
        ]);
        own.apply(own.then, started, [
          undefined,
          (error) => console.error('[Yarl] Collect request failed:', error),
        ]);
      },
    ]);

    // Hands the collection over for the download of `url`.
    async function handOver(storyIdText, url) {
      const prefix = storyPrefix(storyIdText);
      const { info, stored } = await readStory(storage, storyIdText);
      const chapters = [];
      for (let n = 1; n <= info.count; n++) {
        const chapter = stored[prefix + n];
        if (!chapter || typeof chapter.heading !== 'string' || typeof chapter.body !== 'string') {
          throw new Error('Chapter ' + n + ' is missing. Resume collection.');
        }
        chapters.push(chapter);
      }
      const file = collectionFile(storyIdText, info, chapters);
      if (file.size > MAX_BYTES) throw new Error(TEXT.collectionTooLarge);
      if (pending) pending.reject(new Error(TEXT.notConfirmed));
      return new Promise((resolve, reject) => {
        const requestId = postCollection(storyIdText, file);
        const timer = setTimeout(() => {
          if (pending && pending.requestId === requestId) {
            pending = null;
            reject(new Error(TEXT.notConfirmed));
          }
        }, 20000);
        pending = {
          requestId,
          url,
          resolve(value) {
            clearTimeout(timer);
            resolve(value);
          },
          reject(error) {
            clearTimeout(timer);
            reject(error);
          },
        };
      });
    }

    // Answers the request id of the collection posted.
    function postCollection(storyIdText, file) {
      const requestId = Date.now() + ':' + Math.random();
      libraryWindow.postMessage(
        { type: 'quillmere:collection', id: storyIdText, requestId, file },
        LIBRARY_ORIGIN,
      );
      return requestId;
    }

    // A story with no title or author once cleaned has no collection the library would take. A
    // library window that waits for it is still sent the one it would get, so that the library's
    // own check refuses it and its note says why; no answer is waited for. Answers whether it
    // was sent.
    function sendUnnamed(info) {
      if (!libraryWindow || libraryWindow.closed) return false;
      postCollection(id, collectionFile(id, info, []));
      return true;
    }

    shim.runtime.sendMessage = async (request) => {
      const type = request && request.type;
      if (type === 'identity') return { tabId: ownTab };
      if (type === 'download') {
        if (libraryWindow && !libraryWindow.closed) {
          return handOver(String(request.storyId), String(request.url));
        }
        const saved = await engineDownload(String(request.url), epubName(request.storyId));
        if (saved === undefined) throw new Error(TEXT.downloadNotStarted);
        if (!saved) throw new Error(TEXT.notSaved);
        return { downloadId: 0, message: TEXT.sentToDownloadsChoose };
      }
      throw new Error(TEXT.unknownAction);
    };

    if (!chapterMatch) return;
    const chapterNumber = chapterMatch[2] ? Number(chapterMatch[2]) : 1;
    startCollector(shim, storage, buildStoryEpub, sendUnnamed, id, chapterNumber);
  }

  function startCollector(shim, storage, buildStoryEpub, sendUnnamed, id, chapterNumber) {
    const prefix = storyPrefix(id);
    const keys = {
      collect: collectKey(id),
      info: prefix + 'info',
      download: prefix + 'download',
      delivery: prefix + 'delivery',
    };
    let busy = false;
    let saved = false;
    let readyAt = 0;
    let error = '';
    let tabId;
    let navigating = false;
    let panel = null;
    // The library window was sent this story's unnamed collection since the last action: each
    // one it is sent is a new import there.
    let unnamedSent = false;

    const isRunning = (state) => state === true || !!(state && state.running === true);

    function chapterText() {
      return document.querySelector('#storytext');
    }
    function showsChapterText() {
      const text = chapterText();
      return !!text && text.innerText.trim() !== '';
    }

    async function learnTab() {
      if (tabId === undefined) tabId = (await shim.runtime.sendMessage({ type: 'identity' })).tabId;
    }

    async function save() {
      const text = chapterText();
      const profile = document.querySelector('#profile_top');
      const titleElement = profile && profile.querySelector('b.xcontrast_txt, b');
      const title = titleElement ? clean(titleElement.textContent).trim() : '';
      const authorLink =
        profile &&
        own.arrayFrom(profile.querySelectorAll('a[href]')).find((a) => a.href.includes('/u/'));
      const author = authorLink ? clean(authorLink.textContent).trim() : '';
      if (!text || text.innerText.trim() === '' || !titleElement || !authorLink) {
        throw new Error(TEXT.finishVerification);
      }
      const list = document.querySelector('select#chap_select');
      const count = list ? list.options.length : 1;
      const reported = /Chapters:\s+(\d[\d,]*)/i.exec(profile.textContent);
      if (
        (reported && Number(reported[1].replace(/,/g, '')) !== count) ||
        chapterNumber < 1 || chapterNumber > count ||
        (list && list.selectedIndex !== chapterNumber - 1)
      ) {
        throw new Error(TEXT.reloadChapter);
      }
      if (!title || !author) {
        if (!unnamedSent) unnamedSent = sendUnnamed({ title, author, count });
        throw new Error(TEXT.incompleteCollection);
      }
      const body = markup(text.childNodes);
      if (body.trim() === '') throw new Error(TEXT.emptyChapter);
      const option = list ? list.options[list.selectedIndex] : null;
      const heading = (option && clean(option.text).trim()) || title;
      await storage.set({
        [prefix + chapterNumber]: { heading, body },
        [keys.info]: { title, author, count },
      });
      return count;
    }

    async function progress() {
      const got = await storage.get([keys.collect, keys.info, keys.download, keys.delivery]);
      const present = new Set(await storage.getKeys());
      const info = got[keys.info];
      const missing = [];
      if (info && Number.isInteger(info.count)) {
        for (let n = 1; n <= info.count; n++) if (!present.has(prefix + n)) missing.push(n);
      }
      return {
        state: got[keys.collect],
        info,
        missing,
        downloaded: !!info && got[keys.download] === info.count,
        delivery: got[keys.delivery] || '',
        keys: own.arrayFrom(present),
      };
    }

    function mount() {
      if (panel && panel.section.isConnected) return panel;
      const section = document.createElement('section');
      section.setAttribute('aria-label', 'Quillmere chapter collection');
      section.style.cssText = PANEL_STYLE;
      const status = document.createElement('p');
      status.setAttribute('role', 'status');
      const button = (label, action) => {
        const element = document.createElement('button');
        element.type = 'button';
        element.textContent = label;
        element.addEventListener('click', () => {
          runAction(action).catch((failure) => console.error('[Yarl] Collector action failed:', failure));
        });
        return element;
      };
      const toggle = button('Collect this story', 'toggle');
      const download = button('Download EPUB', 'download');
      const clear = button('Clear saved chapters', 'forget');
      const link = document.createElement('a');
      link.href = LIBRARY_ORIGIN;
      link.textContent = 'Go to Quillmere';
      section.append(status, toggle, ' ', download, ' ', clear, ' ', link);
      document.body.insertBefore(section, document.body.firstChild);
      panel = { section, status, toggle, download, clear };
      return panel;
    }

    function render(p) {
      const { status, toggle, download, clear } = mount();
      const running = isRunning(p.state);
      const active = p.state !== undefined;
      toggle.textContent = !active ? 'Collect this story' : running ? 'Pause collection' : 'Resume collection';
      clear.hidden = !active;
      download.hidden = !p.info || p.missing.length > 0;
      toggle.disabled = busy;
      download.disabled = busy;
      let text = '';
      if (p.info) {
        text = p.info.count - p.missing.length + ' of ' + p.info.count + ' chapters saved. ';
      }
      if (error) text += error;
      else if (p.info && p.missing.length === 0) {
        text += p.downloaded ? p.delivery || TEXT.sentToDownloads : 'Preparing EPUB…';
      } else if (!active) {
        // Nothing more to say.
      } else if (!running) text += 'Collection paused.';
      else if (!showsChapterText()) {
        text += 'Complete Cloudflare verification here. Collection will resume automatically.';
      } else if (p.state !== true && p.state.tabId !== tabId) {
        text += 'Collecting in another tab. Resume here to use this tab.';
      } else text += 'Collecting chapters automatically.';
      status.textContent = text;
      return text;
    }

    function statusObject(p, message) {
      const active = p.state !== undefined;
      return {
        page: 'story',
        active,
        running: isRunning(p.state),
        complete: !!p.info && p.missing.length === 0,
        message: active ? message : '',
        error,
      };
    }

    async function download() {
      const { blob, info } = await buildStoryEpub(id);
      const url = own.createObjectURL(blob);
      try {
        const answer = await shim.runtime.sendMessage({ type: 'download', storyId: id, url });
        if (!answer || answer.error || !Number.isInteger(answer.downloadId)) {
          throw new Error((answer && answer.error) || TEXT.downloadNotStarted);
        }
        const delivery = outcomes[url];
        if (typeof delivery !== 'string') {
          throw new Error(delivery === false ? TEXT.notSaved : TEXT.downloadNotStarted);
        }
        await storage.set({ [keys.download]: info.count, [keys.delivery]: delivery });
      } finally {
        delete outcomes[url];
        setTimeout(() => own.revokeObjectURL(url), 60000);
      }
    }

    async function tick() {
      if (busy || navigating) return;
      busy = true;
      try {
        let p = await progress();
        if (p.state === undefined) return;
        await learnTab();
        if (!saved && showsChapterText()) {
          await save();
          saved = true;
          readyAt = Date.now() + 2000;
          error = '';
          p = await progress();
        }
        render(p);
        const owner = p.state === true || p.state.tabId === tabId;
        if (!isRunning(p.state) || !owner || !saved || Date.now() < readyAt || error) return;
        if (p.state === true) await storage.set({ [keys.collect]: { running: true, tabId } });
        if (p.missing.length === 0) {
          if (!p.downloaded) await download();
          await storage.set({ [keys.collect]: { running: false, tabId } });
        } else {
          navigating = true;
          location.assign('/s/' + id + '/' + p.missing[0] + '/');
        }
      } catch (failure) {
        error = failure.message + TEXT.retrySuffix;
      } finally {
        busy = false;
        try {
          // A page that is being left starts no more transactions: kept in the back-forward
          // cache, it would hold them open and block the next chapter's writes.
          if (!navigating) render(await progress());
        } catch (failure) {
          console.error('[Yarl] Collector status failed:', failure);
        }
      }
    }

    async function runAction(action) {
      if (busy) return undefined;
      busy = true;
      error = '';
      unnamedSent = false;
      try {
        await learnTab();
        const p = await progress();
        if (action === 'forget') {
          const stale = p.keys.filter((key) => typeof key === 'string' && key.startsWith(prefix));
          await storage.remove([keys.collect, ...stale]);
          saved = false;
          if (panel) panel.section.remove();
          panel = null;
        } else if (action === 'download') {
          await download();
        } else {
          const mine = p.state === true || (isRunning(p.state) && p.state.tabId === tabId);
          const running = action === 'start' ? true : !mine;
          await storage.set({ [keys.collect]: { running, tabId } });
        }
      } catch (failure) {
        error = failure.message;
      }
      busy = false;
      await tick();
      if (navigating) return undefined;
      const p = await progress();
      return statusObject(p, render(p));
    }

    const ACTIONS = new Set(['status', 'start', 'toggle', 'download', 'forget']);
    shim.runtime.onMessage.addListener((request, sender, respond) => {
      if (!sender || sender.id !== RUNTIME_ID || !request || !ACTIONS.has(request.type)) {
        return false;
      }
      if (navigating) return false;
      const work =
        request.type === 'status'
          ? own.apply(own.then, tick(), [
              async () => {
                if (navigating) return undefined;
                const p = await progress();
                return statusObject(p, render(p));
              },
            ])
          : runAction(request.type);
      own.apply(own.then, work, [
        respond,
        (failure) => respond({ page: 'story', error: failure.message }),
      ]);
      return true;
    });

    setInterval(() => {
      tick().catch((failure) => console.error('[Yarl] Collector tick failed:', failure));
    }, 2000);
    tick().catch((failure) => console.error('[Yarl] Collector tick failed:', failure));
  }

  // ---- Library mode ----

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function setupLibrary(shim, sharedStatus) {
    if (location.hash === RETURN_FRAGMENT) {
      let path = null;
      try {
        path = sessionStorage.getItem(LAST_BOOK_KEY);
      } catch (_) {
        // No stored book.
      }
      if (path !== null && /^\/book\/\d+$/.test(path)) {
        location.replace(path + '?tab=story-updates');
        return;
      }
    }

    const values = new Map();
    let zip = null;
    let buildStoryEpub = null;
    const storage = valuesStorage(values);
    shim.storage.local = storage;

    function setStoryWindow(link) {
      if (!isStoryLink(link.href)) return;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
    }

    function windowNote(link) {
      const parent = link.parentNode;
      if (parent) {
        for (const child of parent.children) {
          if (child.hasAttribute('data-yarl-window-status')) return child;
        }
      }
      const note = document.createElement('p');
      note.setAttribute('data-yarl-window-status', '');
      note.setAttribute('role', 'status');
      link.after(note);
      return note;
    }

    const storyInput = () => document.querySelector(STORY_INPUT);
    const inputStoryId = (input) => storyId(input.getAttribute('data-quillmere-story'));

    function startCollectDriver(storyWindow, origin, id, input, note) {
      let importing = false;
      let timer = 0;
      const onMessage = async (event) => {
        if (event.origin !== origin || event.source !== storyWindow) return;
        const data = event.data;
        if (!data || data.type !== 'quillmere:collection' || data.id !== id) return;
        if (!(data.file instanceof Blob) || importing) return;
        importing = true;
        const result = { type: 'quillmere:collection-result', id, requestId: data.requestId };
        try {
          if (!input.isConnected || input.disabled || inputStoryId(input) !== id) {
            throw new Error(TEXT.toFinish);
          }
          await importCollection(input, data.file);
          storyWindow.postMessage(result, origin);
          stop();
          note.textContent = TEXT.updateSubmitted;
        } catch (failure) {
          note.textContent = failure.message;
          storyWindow.postMessage({ ...result, error: failure.message }, origin);
        } finally {
          importing = false;
        }
      };
      function stop() {
        clearInterval(timer);
        window.removeEventListener('message', onMessage);
      }
      window.addEventListener('message', onMessage);
      timer = setInterval(() => {
        if (storyWindow.closed || !input.isConnected) {
          stop();
          return;
        }
        storyWindow.postMessage({ type: 'quillmere:collect', id }, origin);
      }, 800);
    }

    function watchStoryWindow(storyWindow, note, clickedAt) {
      const watch = setInterval(() => {
        if (storyWindow.closed) {
          note.textContent = TEXT.windowClosed;
          clearInterval(watch);
          return;
        }
        let readable = false;
        try {
          void storyWindow.location.href;
          readable = true;
        } catch (_) {
          // Another origin has loaded.
        }
        if (readable) {
          if (Date.now() - clickedAt < 30000) return;
          note.textContent = TEXT.slowWindow;
        } else {
          note.textContent = STORY_NAME + ' opened in a separate window.';
        }
        clearInterval(watch);
      }, 300);
    }

    window.addEventListener(
      'click',
      (event) => {
        const target = event.target instanceof Element ? event.target : event.target.parentElement;
        const link = target ? target.closest('a[href]') : null;
        if (!link || !isStoryLink(link.href)) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        const clickedAt = Date.now();
        const note = windowNote(link);
        const storyWindow = window.open('about:blank', '_blank', 'popup=yes,width=1000,height=780');
        if (!storyWindow || storyWindow === window || storyWindow.closed) {
          note.textContent = TEXT.couldNotOpen;
          return;
        }
        storyWindow.opener = null;
        const address = link.href;
        const id = storyId(address);
        const input = storyInput();
        if (id && input && !input.disabled && inputStoryId(input) === id) {
          startCollectDriver(storyWindow, new URL(address).origin, id, input, note);
        }
        storyWindow.location.replace(address);
        note.textContent = TEXT.opening;
        watchStoryWindow(storyWindow, note, clickedAt);
      },
      true,
    );

    function describeBlockedDownload() {
      const link = document.querySelector('dialog[open] a[href]');
      if (!link || !isDialogStoryLink(link.href)) return;
      setStoryWindow(link);
      const dialog = link.closest('dialog');
      if (dialog.querySelector('[data-yarl-download-help]')) return;
      const help = document.createElement('p');
      help.setAttribute('data-yarl-download-help', '');
      help.textContent = TEXT.downloadHelp;
      dialog.appendChild(help);
    }
    describeBlockedDownload();
    new MutationObserver(describeBlockedDownload).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['open', 'href'],
    });

    zip = loadZipLibrary();
    // An import checks and repairs each chapter before it stores it.
    buildStoryEpub = makeEpubBuilder(zip, storage, { repaired: true });

    async function prepareStoryUpdate() {
      if (location.origin !== LIBRARY_ORIGIN) throw new Error(TEXT.openInQuillmere);
      const input = storyInput();
      if (!input || input.disabled) throw new Error(TEXT.waitForForm);
      const id = prepareFormStoryId(input.getAttribute('data-quillmere-story'));
      if (!id) throw new Error('Choose a ' + STORY_NAME + ' story in Quillmere.');
      const prefix = storyPrefix(id);
      const info = values.get(prefix + 'info');
      if (!info) throw new Error('Collect this story on ' + STORY_NAME + ' first.');
      const missing = [];
      for (let n = 1; n <= info.count; n++) if (!values.has(prefix + n)) missing.push(n);
      if (missing.length > 0) {
        throw new Error(
          'Open the remaining ' + missing.length + ' chapters on ' + STORY_NAME +
            ', starting with chapter ' + missing[0] + '.',
        );
      }
      const { blob } = await buildStoryEpub(id);
      if (
        !input.isConnected || input.disabled ||
        prepareFormStoryId(input.getAttribute('data-quillmere-story')) !== id
      ) {
        throw new Error(TEXT.bookChanged);
      }
      const transfer = new DataTransfer();
      transfer.items.add(new File([blob], epubName(id), { type: 'application/epub+zip' }));
      input.files = transfer.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      const details = input.closest('details');
      if (details) details.open = true;
      input.scrollIntoView({ block: 'center' });
      return (
        'Prepared ' + info.count + ' chapters for ' + info.title +
        '. Submit the selected EPUB in Quillmere.'
      );
    }

    const submitButton = (form) =>
      form ? own.arrayFrom(form.elements).find((element) => element.type === 'submit') : undefined;

    async function importCollection(input, file) {
      try {
        input.value = '';
        input.dispatchEvent(new Event('change', { bubbles: true }));
        if (file.size > MAX_BYTES) throw new Error(TEXT.fileTooLarge);
        const doc = own.parse(await file.text());
        const id = importStoryId(input.getAttribute('data-quillmere-story'));
        const isObject = !!doc && typeof doc === 'object';
        const info = isObject ? doc.info : undefined;
        const complete =
          isObject && doc.version === 1 && id !== null && doc.id === id && !!info && typeof info === 'object' &&
          isNamed(info.title) && isNamed(info.author) &&
          Array.isArray(doc.chapters) && doc.chapters.length >= 1 &&
          info.count === doc.chapters.length && info.count <= MAX_CHAPTERS;
        if (!complete) throw new Error(TEXT.incompleteCollection);
        const prefix = storyPrefix(id);
        values.set(prefix + 'info', info);
        doc.chapters.forEach((chapter, i) => {
          if (!chapter || typeof chapter.heading !== 'string' || typeof chapter.body !== 'string') {
            throw new Error(TEXT.invalidChapter);
          }
          const body = importedMarkup(chapter.body);
          if (body === null) throw new Error(TEXT.invalidMarkup);
          values.set(prefix + (i + 1), { heading: chapter.heading, body });
        });
        sharedStatus.textContent = await prepareStoryUpdate();
        const until = Date.now() + 10000;
        while (Date.now() < until && input.isConnected && !input.disabled) {
          const button = submitButton(input.form);
          if (!button || !button.disabled) break;
          await sleep(50);
        }
        const button = submitButton(input.form);
        if (!input.isConnected || input.disabled || !button || button.disabled) {
          throw new Error(TEXT.toFinish);
        }
        input.form.requestSubmit(button);
      } finally {
        values.clear();
      }
    }

    function install() {
      const input = storyInput();
      if (!input) return;
      const address = input.getAttribute('data-quillmere-story');
      if (!isInstallFormStory(address)) return;
      const parent = input.parentElement;
      const anchor = input.closest('label') || input;
      const holdsBox = (element) =>
        !!element &&
        own.arrayFrom(element.children).some((c) => c.hasAttribute('data-collected-file'));
      if (!parent || holdsBox(parent) || holdsBox(anchor.parentElement)) return;

      const box = document.createElement('div');
      box.setAttribute('data-collected-file', '');
      const link = document.createElement('a');
      link.textContent = 'Collect and update this book';
      link.setAttribute('data-yarl-collect', 'true');
      link.className = 'text-primary underline';
      link.href = address;
      link.addEventListener('click', () => {
        try {
          sessionStorage.setItem(LAST_BOOK_KEY, location.pathname);
        } catch (_) {
          // Nothing to come back to.
        }
      });
      const details = document.createElement('details');
      const summary = document.createElement('summary');
      summary.textContent = 'Use an exported collection';
      const label = document.createElement('label');
      const picker = document.createElement('input');
      picker.type = 'file';
      picker.accept = '.quillmere';
      picker.addEventListener('change', async () => {
        const file = picker.files && picker.files[0];
        if (!file) return;
        try {
          await importCollection(input, file);
        } catch (failure) {
          sharedStatus.textContent = failure.message;
        } finally {
          values.clear();
          picker.value = '';
        }
      });
      label.append('Update from a saved .quillmere file', picker);
      details.append(summary, label);
      box.append(link, details, sharedStatus);
      anchor.before(box);
      parent.setAttribute('data-yarl-collector', 'true');
    }

    function update() {
      const input = document.querySelector('[data-quillmere-story]');
      if (!input) return;
      const parent = input.parentElement;
      const current = input.getAttribute('data-quillmere-story');
      if (input.form) {
        for (const box of input.form.querySelectorAll('[data-collected-file]')) {
          const link = box.querySelector('[data-yarl-collect]');
          if (link && link.getAttribute('href') === current) continue;
          box.remove();
          if (parent) parent.removeAttribute('data-yarl-collector');
        }
      }
      if (parent && !parent.hasAttribute('data-yarl-collector')) install();
    }
    update();
    new MutationObserver(update).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['data-quillmere-story'],
    });
  }

  // ---- Entry ----

  async function begin(mode) {
    const shim = createRuntime();
    const status = document.createElement('p');
    status.setAttribute('role', 'status');
    if (mode === 'library') setupLibrary(shim, status);
    else await setupStory(shim);
  }

  function pageMode() {
    if (window.top !== window) return null;
    if (LIBRARY_ORIGIN !== '' && location.origin === LIBRARY_ORIGIN) return 'library';
    return storyId(location.href) !== null ? 'story' : null;
  }

  function entry() {
    const mode = pageMode();
    if (!mode) return;
    const run = () => begin(mode).catch((error) => console.error('[Yarl] Site script failed:', error));
    if (document.readyState !== 'loading') run();
    else document.addEventListener('DOMContentLoaded', run, { once: true });
  }

  if (pageMode() === 'story') listenForDownloads();
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', entry, { once: true });
  } else {
    entry();
  }
})();
