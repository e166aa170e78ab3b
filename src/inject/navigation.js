// Navigation script, in the main frame: native history, reload and zoom, keyboard shortcuts and
// clipboard fallbacks; link, popup and download routing; the frame-link receiver; the context
// menu on media and links; the notification and badge bridge.
//
// Layout: the page globals first (native code and later scripts call them by name), then one
// immediately-run function that installs, at document start, the frame-link receiver, the
// ready-time setup and the notification bridge; the setup installs the rest once the document
// is ready and the shell's page-side API is there.

// ---- Navigation, shortcuts and zoom ------------------------------------------------------------

const NON_TEXT_INPUT_TYPES = Object.freeze([
  'button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit',
]);
const CLIPBOARD_PASTE_FALLBACK_TTL_MS = 5000;
// This script's other settings and helpers carry the "yarl" prefix: the page's global names are
// shared with it, and a page script that declares the same name would fail.
const YARL_ZOOM = Object.freeze({storageKey: 'htmlZoom', step: 10, min: 30, max: 200});
const YARL_PLAIN_TEXT_PASTE_MS = 100;

// Shared by the clipboard listeners and `triggerPasteAsPlainText`, which the menu evaluates.
const yarlClipboardState = {pasteTarget: null, armedAt: 0, plainTextPaste: false};

function yarlNativeInvoke() {
  const yarl = window.__YARL__;
  return yarl && yarl.core && typeof yarl.core.invoke === 'function' ? yarl.core.invoke : null;
}

// A native call as a promise that also rejects when the invoke itself throws.
function yarlCallNative(command, args) {
  const invoke = yarlOwn.yarlNativeInvoke();
  if (!invoke) return Promise.reject(new Error('the page-side invoke is not available'));
  return new Promise((resolve) => resolve(invoke(command, args)));
}

function fallbackNavigate(action) {
  if (action === 'reload') {
    window.location.reload();
  } else if (action === 'back') {
    window.history.back();
  } else if (action === 'forward') {
    window.history.forward();
  }
}

// The native web view goes first, so this also works where the page has no script of its own.
function nativeNavigate(action) {
  if (!yarlOwn.yarlNativeInvoke()) {
    yarlOwn.fallbackNavigate(action);
    return;
  }
  yarlOwn.yarlCallNative('webview_navigate', {action})
      .catch(() => yarlOwn.fallbackNavigate(action));
}

function normalizeZoomPercent(zoom) {
  const percent = parseFloat(zoom);
  return Number.isFinite(percent) ? percent : 100;
}

// The page does not clamp: the native command clamps the factor it applies.
function setZoom(zoom) {
  const percent = yarlOwn.normalizeZoomPercent(zoom);
  if (yarlOwn.yarlNativeInvoke()) yarlOwn.yarlCallNative('set_zoom', {percent}).catch(() => {});
  window.localStorage.setItem(YARL_ZOOM.storageKey, `${percent}%`);
}

function yarlStoredZoomPercent() {
  return yarlOwn.normalizeZoomPercent(window.localStorage.getItem(YARL_ZOOM.storageKey) ?? '100%');
}

function zoomIn() {
  yarlOwn.setZoom(`${Math.min(yarlOwn.yarlStoredZoomPercent() + YARL_ZOOM.step, YARL_ZOOM.max)}%`);
}

function zoomOut() {
  yarlOwn.setZoom(`${Math.max(yarlOwn.yarlStoredZoomPercent() - YARL_ZOOM.step, YARL_ZOOM.min)}%`);
}

// A configured zoom of 100 makes no native call, so the web view keeps what it had.
function setDefaultZoom() {
  try {
    const stored = window.localStorage.getItem(YARL_ZOOM.storageKey);
    if (stored) {
      yarlOwn.setZoom(stored);
      return;
    }
    const configured = (window.yarlConfig || {}).zoom;
    if (configured && configured !== 100) yarlOwn.setZoom(`${configured}%`);
  } catch (error) {
    console.log(error);
  }
}

function yarlIsMacDesktop() {
  return /mac/i.test(yarlOwn.getDesktopPlatform());
}

function isNonMacDesktop() {
  return /win|linux/i.test(yarlOwn.getDesktopPlatform());
}

function hasImmersiveHeader(config = window.yarlConfig || {}) {
  const settings = config || {};
  if (yarlOwn.yarlIsMacDesktop()) return settings.hide_title_bar === true;
  return settings.hide_window_decorations === true;
}

// A page element in the page-side fullscreen is left instead, which also leaves native fullscreen.
function toggleNativeFullscreen(currentWindow) {
  Promise.resolve()
      .then(() => currentWindow.isFullscreen())
      .then((fullscreen) => {
        if (document.fullscreenElement && typeof document.exitFullscreen === 'function') {
          return document.exitFullscreen();
        }
        return currentWindow.setFullscreen(!fullscreen);
      })
      .catch((error) => console.warn('[Yarl] Failed to toggle native fullscreen:', error));
}

function isEditableElement(element) {
  if (!element) return false;
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement ||
      element.isContentEditable === true;
}

function isTextInputElement(element) {
  if (!(element instanceof HTMLInputElement)) return false;
  const type = (element.getAttribute('type') || 'text').toLowerCase();
  return !NON_TEXT_INPUT_TYPES.includes(type);
}

function canPasteIntoEditableElement(element) {
  if (!yarlOwn.isEditableElement(element)) return false;
  if (element instanceof HTMLInputElement) {
    return yarlOwn.isTextInputElement(element) && !element.disabled && !element.readOnly;
  }
  if (element instanceof HTMLTextAreaElement) return !element.disabled && !element.readOnly;
  return true;
}

function selectEditableElement(element) {
  if (typeof element.select === 'function') {
    element.select();
    return true;
  }
  if (element.isContentEditable) {
    const selection = window.getSelection();
    if (!selection) return false;
    const range = document.createRange();
    range.selectNodeContents(element);
    selection.removeAllRanges();
    selection.addRange(range);
    return true;
  }
  return false;
}

function insertTextIntoEditableElement(element, text) {
  if (!text) return false;
  try {
    if (document.execCommand('insertText', false, text)) return true;
  } catch (_) {
    // Fall through to the range replacement.
  }
  const replaceable = yarlOwn.isTextInputElement(element) || element instanceof HTMLTextAreaElement;
  if (!replaceable || typeof element.setRangeText !== 'function') return false;
  try {
    const value = element.value || '';
    const start =
        typeof element.selectionStart === 'number' ? element.selectionStart : value.length;
    const end = typeof element.selectionEnd === 'number' ? element.selectionEnd : start;
    element.setRangeText(text, start, end, 'end');
  } catch (_) {
    return false;  // input types without a text selection (email, number) refuse it
  }
  element.dispatchEvent(new Event('input', {bubbles: true}));
  return true;
}

function hasSelectedText() {
  const selection = window.getSelection();
  return Boolean(selection) && String(selection).length > 0;
}

// "Paste and Match Style": the paste listener inserts the clipboard's plain text instead.
function triggerPasteAsPlainText() {
  yarlClipboardState.plainTextPaste = true;
  try {
    document.execCommand('paste');
  } finally {
    setTimeout(() => {
      yarlClipboardState.plainTextPaste = false;
    }, YARL_PLAIN_TEXT_PASTE_MS);
  }
}

// ---- Links, downloads and the context menu ---------------------------------------------------

const DOWNLOADABLE_FILE_EXTENSIONS = Object.freeze({
  documents: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'rtf', 'odt', 'ods',
              'odp', 'pages', 'numbers', 'key', 'epub', 'mobi'],
  archives: ['zip', 'rar', '7z', 'tar', 'gz', 'gzip', 'bz2', 'xz', 'lzma', 'deb', 'rpm', 'pkg',
             'msi', 'exe', 'dmg', 'apk', 'ipa'],
  data: ['csv', 'sql', 'db', 'sqlite'],
  scripts: ['sh', 'bat', 'ps1'],
  fonts: ['ttf', 'otf', 'woff', 'woff2', 'eot'],
  design: ['ai', 'psd', 'sketch', 'fig', 'xd'],
  system: ['iso', 'img', 'bin', 'torrent', 'jar', 'war', 'indd', 'fla', 'swf', 'raw'],
});
const PREVIEWABLE_MEDIA_EXTENSIONS = Object.freeze([
  'png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'tiff', 'tif', 'avif', 'heic', 'heif',
  'mp4', 'webm', 'mov', 'm4v', 'mkv', 'avi', 'ogv', 'mp3', 'wav', 'ogg', 'flac', 'aac', 'm4a',
]);
const ALL_DOWNLOADABLE_EXTENSIONS =
    Object.freeze(Object.values(DOWNLOADABLE_FILE_EXTENSIONS).flat());
// Pages of single-page sites live under paths such as /files/ or /assets/, so nothing broader.
const DOWNLOAD_PATH_PATTERNS = Object.freeze(['/download/']);

function getUserLanguage() {
  return navigator.language || navigator.userLanguage;
}

function isChineseLanguage(language = yarlOwn.getUserLanguage()) {
  const text = typeof language === 'string' ? language : '';
  return text.startsWith('zh') || text.includes('CN') || text.includes('TW') || text.includes('HK');
}

function showDownloadError(filename) {
  const chinese = yarlOwn.isChineseLanguage();
  const message = (chinese ? '下载失败: ' : 'Download failed: ') + filename;
  const PageNotification = window.Notification;
  if (typeof PageNotification === 'function' && PageNotification.permission === 'granted') {
    try {
      new PageNotification(chinese ? '下载错误' : 'Download Error', {body: message});
      return;
    } catch (_) {
      // Reported on the console below.
    }
  }
  console.error(message);
}

// A dot in a directory name counts: the extension is whatever follows the path's last dot.
function getExtension(url) {
  let path;
  try {
    path = new URL(url).pathname.toLowerCase();
  } catch (_) {
    return '';
  }
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1);
}

function isPreviewableMedia(url) {
  return PREVIEWABLE_MEDIA_EXTENSIONS.includes(yarlOwn.getExtension(url));
}

function isDownloadableFile(url) {
  if (yarlOwn.isPreviewableMedia(url)) return false;
  let parsed;
  try {
    parsed = new URL(url);
  } catch (_) {
    return false;
  }
  if (parsed.searchParams.has('download') || parsed.searchParams.has('attachment')) return true;
  if (ALL_DOWNLOADABLE_EXTENSIONS.includes(yarlOwn.getExtension(url))) return true;
  const path = parsed.pathname.toLowerCase();
  return DOWNLOAD_PATH_PATTERNS.some((pattern) => path.includes(pattern));
}

function normalizeAnchorHref(href) {
  return typeof href === 'string' ? href.trim() : '';
}

function shouldBypassYarlLinkHandling(href) {
  const text = yarlOwn.normalizeAnchorHref(href).toLowerCase();
  return text.startsWith('javascript:') || text.startsWith('#');
}

function getDesktopPlatform() {
  const data = navigator.userAgentData;
  return (data && data.platform) || navigator.platform || navigator.userAgent || '';
}

// Sign-in pages open in the page itself on desktops whose engine can abort on sign-in popups;
// Apple's sign-in gets the real popup it needs.
function openAuthNavigation(nativeOpen, url, name, features) {
  let host = '';
  try {
    host = new URL(url, window.location.href).hostname.toLowerCase();
  } catch (_) {
    // No host: not Apple's.
  }
  if (name === 'AppleAuthentication' || host === YARL_AUTH_RULES.appleHost) {
    const popup = nativeOpen.call(window, url, name, features);
    if (popup) return popup;
  }
  const address = typeof url === 'string' ? url.trim().toLowerCase() : '';
  if (/mac|linux/i.test(yarlOwn.getDesktopPlatform()) && address !== '' &&
      address !== 'about:blank') {
    window.location.assign(url);
    return window;
  }
  const popup = nativeOpen.call(window, url, name, features);
  if (!popup) {
    window.location.assign(url);
    return window;
  }
  return popup;
}

// The last path segment as it stands (escapes kept); else a timestamped "image-" name, whose
// extension a data address states and any other address hints at.
function getFilenameFromUrl(url) {
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  const text = String(url);
  let name = '';
  try {
    const parsed = new URL(text);
    // The "path" of a data address is its payload, never a file name.
    if (parsed.protocol !== 'data:') {
      name = parsed.pathname.slice(parsed.pathname.lastIndexOf('/') + 1);
    }
  } catch (_) {
    return `image-${stamp}.png`;
  }
  if (name !== '' && name.includes('.')) return name;

  let extension;
  if (text.startsWith('data:image/')) {
    extension = text.slice('data:image/'.length);
    const end = extension.search(/[;,]/);
    if (end >= 0) extension = extension.slice(0, end);
    const plus = extension.indexOf('+');
    if (plus >= 0) extension = extension.slice(0, plus);
    if (extension === 'jpeg') extension = 'jpg';
    if (extension === '') extension = 'png';
  } else if (text.includes('jpg') || text.includes('jpeg')) {
    extension = 'jpg';
  } else if (text.includes('png')) {
    extension = 'png';
  } else if (text.includes('gif')) {
    extension = 'gif';
  } else if (text.includes('webp')) {
    extension = 'webp';
  } else if (text.includes('svg')) {
    extension = 'svg';
  } else {
    extension = 'png';
  }
  return `image-${stamp}.${extension}`;
}

// What this script calls, captured at document start before any page script runs: a page that
// declares its own `getExtension` or `setZoom` replaces the page global, never what runs here.
// The functions of the routing and sign-in scripts are taken as those scripts left them.
const yarlOwn = Object.freeze({
  yarlNativeInvoke,
  yarlCallNative,
  fallbackNavigate,
  nativeNavigate,
  normalizeZoomPercent,
  setZoom,
  yarlStoredZoomPercent,
  zoomIn,
  zoomOut,
  setDefaultZoom,
  yarlIsMacDesktop,
  isNonMacDesktop,
  hasImmersiveHeader,
  toggleNativeFullscreen,
  isEditableElement,
  isTextInputElement,
  canPasteIntoEditableElement,
  selectEditableElement,
  insertTextIntoEditableElement,
  hasSelectedText,
  triggerPasteAsPlainText,
  getUserLanguage,
  isChineseLanguage,
  showDownloadError,
  getExtension,
  isPreviewableMedia,
  isDownloadableFile,
  normalizeAnchorHref,
  shouldBypassYarlLinkHandling,
  getDesktopPlatform,
  openAuthNavigation,
  getFilenameFromUrl,
  createInternalUrlMatcher,
  normalizePopupUrl,
  handleProtocolLinkClick,
  isAuthLink: typeof window.isAuthLink === 'function' ? window.isAuthLink : () => false,
  isAuthPopup: typeof window.isAuthPopup === 'function' ? window.isAuthPopup : () => false,
});

(function () {
  if (window.__YARL_NAVIGATION__) return;
  window.__YARL_NAVIGATION__ = true;

  const FRAME_LINK_MESSAGE = 'yarl:frame-external-link';
  const FRAME_LINK_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
  const AUTH_WINDOW_FEATURES = 'width=1200,height=800,scrollbars=yes,resizable=yes';
  const CONTEXT_MENU_ID = 'yarl-context-menu';
  const CONTEXT_MENU_TEXTS = {
    en: {
      downloadImage: 'Download Image',
      downloadVideo: 'Download Video',
      downloadFile: 'Download File',
      copyAddress: 'Copy Address',
      openInBrowser: 'Open in Browser',
    },
    zh: {
      downloadImage: '下载图片',
      downloadVideo: '下载视频',
      downloadFile: '下载文件',
      copyAddress: '复制地址',
      openInBrowser: '浏览器打开',
    },
  };
  const CONTEXT_MENU_THEMES = {
    dark: {
      background: '#2d2d2d',
      border: '1px solid #404040',
      color: '#ffffff',
      shadow: '0 4px 16px rgba(0, 0, 0, 0.4)',
      hover: '#404040',
    },
    light: {
      background: '#ffffff',
      border: '1px solid #e0e0e0',
      color: '#333333',
      shadow: '0 4px 16px rgba(0, 0, 0, 0.15)',
      hover: '#d0d0d0',
    },
  };

  // Frame links can arrive before the document is ready; they wait here for the opener.
  let frameLinkOpener = null;
  let pendingFrameLinks = [];
  // Hidden anchors made to start an engine download; the link router lets their clicks pass.
  const transientDownloadAnchors = new WeakSet();

  function isSpecialAddress(url) {
    return String(url).startsWith('blob') || String(url).startsWith('data');
  }

  // Read through the engine's own getter, taken now: a page cannot make it answer yes.
  const userActivation = navigator.userActivation;
  const activationDescriptor = typeof UserActivation === 'function' ?
      Object.getOwnPropertyDescriptor(UserActivation.prototype, 'isActive') :
      undefined;
  const isActiveGetter = activationDescriptor ? activationDescriptor.get : undefined;

  function hasTransientActivation() {
    if (!userActivation || typeof isActiveGetter !== 'function') return false;
    try {
      return isActiveGetter.call(userActivation) === true;
    } catch (_) {
      return false;
    }
  }

  // Where `source` is among the frames of `root`, directly or nested at any depth: its index
  // among its parent's frames, after that of each of its ancestors among theirs; null when it
  // is none of them.
  function placeIn(root, source) {
    for (let index = 0; index < root.frames.length; index += 1) {
      const frame = root.frames[index];
      if (frame === source) return [index];
      const below = placeIn(frame, source);
      if (below) return [index, ...below];
    }
    return null;
  }

  const isFrameOf = (root, source) => placeIn(root, source) !== null;

  // The activation is this page's, whichever part of it the user clicked; the focus says where:
  // a click (or a key) in a frame moves it to that frame's element here, a click in this page
  // takes it away again, and a frame cannot take it on its own (one that had it can take it back
  // while this page's activation lasts, but the click that gave the activation was this page's
  // own press, which no frame link can take).
  const activeElementGetter =
      (Object.getOwnPropertyDescriptor(Document.prototype, 'activeElement') || {}).get;

  function hasTheFocus(source) {
    const focused = typeof activeElementGetter === 'function' ?
        activeElementGetter.call(document) :
        document.activeElement;
    if (!(focused instanceof HTMLIFrameElement || focused instanceof HTMLFrameElement)) {
      return false;
    }
    const frame = focused.contentWindow;
    return Boolean(frame) && (frame === source || isFrameOf(frame, source));
  }

  // `origin`: the origin the engine gave with the frame's message.
  function routeFrameLink(source, origin, text) {
    try {
      const place = placeIn(window, source);
      if (!place) return false;
      let url;
      try {
        url = new URL(text);
      } catch (_) {
        return false;
      }
      if (!FRAME_LINK_PROTOCOLS.includes(url.protocol)) return false;
      if (frameLinkOpener) {
        frameLinkOpener(url.href, {origin, place});
      } else {
        pendingFrameLinks.push([source, origin, url.href]);
      }
      return true;
    } catch (error) {
      console.error('[Yarl] Failed to route frame link:', error);
      return false;
    }
  }

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || data.type !== FRAME_LINK_MESSAGE || typeof data.url !== 'string') return;
    if (!event.source || event.source === window) return;
    // A frame may pass on what the user just did there, nothing more: a link message that comes
    // without a transient user activation of this page (a click in the frame gives it one), or
    // from a frame the user is not in, is dropped, so a frame cannot open the system browser on
    // its own.
    if (!hasTransientActivation() || !hasTheFocus(event.source)) return;
    routeFrameLink(event.source, event.origin, data.url);
  });
  window.addEventListener('pagehide', () => {
    pendingFrameLinks = [];
  });

  function setUpWhenReady() {
    const yarl = window.__YARL__;
    const invoke = yarl && yarl.core && yarl.core.invoke;
    const getCurrentWindow = yarl && yarl.window && yarl.window.getCurrentWindow;
    if (typeof invoke !== 'function' || typeof getCurrentWindow !== 'function') return;
    const currentWindow = getCurrentWindow();

    const config = window.yarlConfig || {};
    const forceInternal = config.force_internal_navigation === true;
    const isInternalUrl = yarlOwn.createInternalUrlMatcher(config.internal_url_regex);
    const isInternal = (url) => isInternalUrl(url, window.location.href);
    const newWindowEnabled = () => Boolean((window.yarlConfig || {}).new_window);
    const nativeOpen = window.open;

    function openWithShell(url) {
      if (yarl.shell && typeof yarl.shell.open === 'function') {
        return Promise.resolve().then(() => yarl.shell.open(url));
      }
      return yarlOwn.yarlCallNative('plugin:shell|open', {path: url});
    }

    function handleExternalLink(url) {
      if (isSpecialAddress(url)) {
        console.warn('Cannot open special URL with shell:', url);
        return;
      }
      openWithShell(url).catch(
          (error) => console.error('Failed to open URL with shell:', url, error));
    }

    function triggerNativeDownload(url, filename) {
      const anchor = document.createElement('a');
      anchor.href = url;
      anchor.download = filename || '';
      anchor.style.display = 'none';
      transientDownloadAnchors.add(anchor);
      (document.body || document.documentElement).appendChild(anchor);
      anchor.click();
      anchor.remove();
    }

    function hasPageOrigin(url) {
      try {
        return new URL(url, window.location.href).origin === window.location.origin;
      } catch (_) {
        return false;
      }
    }

    function downloadFile(url, filename) {
      if (window.yarlNativeDownloads === true && (isSpecialAddress(url) || hasPageOrigin(url))) {
        triggerNativeDownload(url, filename);
        return Promise.resolve();
      }
      const params = {
        url,
        filename,
        language: yarlOwn.getUserLanguage(),
        user_agent: navigator.userAgent,
        page_url: window.location.href,
      };
      return yarlOwn.yarlCallNative('download_file', {params}).catch((error) => {
        // Pages outside the configured origins are not granted the command: the engine's own
        // download takes over. The wording differs between build kinds.
        if (/^(Command )?download_file not allowed\b/.test(String(error))) {
          triggerNativeDownload(url, filename);
          return;
        }
        console.error('Failed to download file:', filename, error);
        yarlOwn.showDownloadError(filename);
      });
    }

    function navigateInPlace(event, url) {
      event.preventDefault();
      event.stopImmediatePropagation();
      window.location.assign(url);
    }

    function openExternally(event, url) {
      event.preventDefault();
      event.stopImmediatePropagation();
      handleExternalLink(url);
    }

    // Drag strip.
    let dragStrip = document.getElementById('yarl-top-dom');
    if (!dragStrip && yarlOwn.hasImmersiveHeader() && document.body) {
      dragStrip = document.createElement('div');
      dragStrip.id = 'yarl-top-dom';
      document.body.appendChild(dragStrip);
    }
    if (dragStrip) {
      const startDragging = () => {
        Promise.resolve().then(() => currentWindow.startDragging()).catch(() => {});
      };
      dragStrip.addEventListener('touchstart', startDragging);
      dragStrip.addEventListener('mousedown', (event) => {
        event.preventDefault();
        if (event.buttons === 1 && event.detail !== 2) startDragging();
      });
      dragStrip.addEventListener('dblclick', () => yarlOwn.toggleNativeFullscreen(currentWindow));
    }

    // Keyboard shortcuts, acting on key release.
    if (config.disabled_web_shortcuts !== true) {
      const shortcuts = new Map([
        ['[', () => yarlOwn.nativeNavigate('back')],
        [']', () => yarlOwn.nativeNavigate('forward')],
        ['-', () => yarlOwn.zoomOut()],
        ['=', () => yarlOwn.zoomIn()],
        ['+', () => yarlOwn.zoomIn()],
        ['0', () => yarlOwn.setZoom('100%')],
        ['r', () => yarlOwn.nativeNavigate('reload')],
        ['ArrowUp', () => window.scrollTo(0, 0)],
        ['ArrowDown', () => window.scrollTo(0, document.body ? document.body.scrollHeight : 0)],
      ]);
      document.addEventListener('keydown', (event) => {
        if (!event.isTrusted || event.repeat || event.key !== 'F11') return;
        if (!yarlOwn.isNonMacDesktop() || !currentWindow) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        yarlOwn.toggleNativeFullscreen(currentWindow);
      }, true);
      document.addEventListener('keyup', (event) => {
        let action = null;
        if (yarlOwn.isNonMacDesktop() && event.ctrlKey) {
          action = shortcuts.get(event.key);
        } else if (yarlOwn.yarlIsMacDesktop() && event.metaKey &&
                   (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
          action = shortcuts.get(event.key);
        }
        if (!action) return;
        event.preventDefault();
        action();
      });
    }

    // Clipboard fallbacks. Ctrl+V only arms a fallback, so that the engine's own paste (images,
    // files, rich formats) runs first; the key's release inserts text only when no paste came.
    if (yarlOwn.isNonMacDesktop()) {
      document.addEventListener('keydown', (event) => {
        if (!event.isTrusted || !event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) {
          return;
        }
        const key = String(event.key).toLowerCase();
        const focused = document.activeElement;
        if (key === 'c') {
          if (yarlOwn.isEditableElement(focused) || yarlOwn.hasSelectedText()) {
            document.execCommand('copy');
            event.preventDefault();
          }
        } else if (key === 'x') {
          if (yarlOwn.isEditableElement(focused)) {
            document.execCommand('cut');
            event.preventDefault();
          }
        } else if (key === 'v') {
          if (!yarlOwn.canPasteIntoEditableElement(focused)) return;
          if (!event.repeat) {
            yarlClipboardState.pasteTarget = focused;
            yarlClipboardState.armedAt = Date.now();
          } else if (yarlClipboardState.pasteTarget === focused) {
            yarlClipboardState.armedAt = Date.now();
          }
        } else if (key === 'a') {
          if (yarlOwn.isEditableElement(focused) && yarlOwn.selectEditableElement(focused)) {
            event.preventDefault();
          }
        }
      }, true);
      document.addEventListener('keyup', (event) => {
        if (!event.isTrusted || String(event.key).toLowerCase() !== 'v') return;
        const target = yarlClipboardState.pasteTarget;
        const armedAt = yarlClipboardState.armedAt;
        yarlClipboardState.pasteTarget = null;
        if (!target || Date.now() - armedAt > CLIPBOARD_PASTE_FALLBACK_TTL_MS) return;
        if (document.activeElement !== target) return;
        if (!yarlOwn.canPasteIntoEditableElement(target)) return;
        const clipboard = navigator.clipboard;
        if (!clipboard || typeof clipboard.readText !== 'function') return;
        clipboard.readText()
            .then((text) => yarlOwn.insertTextIntoEditableElement(target, text))
            .catch(() => {});
      }, true);
    }
    document.addEventListener('paste', (event) => {
      yarlClipboardState.pasteTarget = null;
      if (!yarlClipboardState.plainTextPaste) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
      if (text) document.execCommand('insertText', false, text);
    }, true);

    // Mail and phone links, after the page's own handlers.
    window.addEventListener(
        'click', (event) => yarlOwn.handleProtocolLinkClick(event, handleExternalLink));

    // Link router. Modifier keys play no part: a Ctrl-click is a click.
    document.addEventListener('click', (event) => {
      if (!(event.target instanceof Element)) return;
      const anchor = event.target.closest('a');
      if (!anchor || transientDownloadAnchors.has(anchor)) return;
      if (typeof anchor.href !== 'string' || anchor.href === '') return;
      if (yarlOwn.shouldBypassYarlLinkHandling(anchor.getAttribute('href'))) return;
      let url;
      try {
        url = new URL(anchor.href);
      } catch (_) {
        return;
      }
      if (url.protocol === 'mailto:' || url.protocol === 'tel:') return;
      const address = url.href;
      const downloadName = anchor.download;
      const filename = downloadName ? downloadName : yarlOwn.getFilenameFromUrl(address);
      const target = anchor.target;

      if (yarlOwn.isAuthLink(address)) {
        console.log('[Yarl] Handling OAuth navigation in-app:', address);
        event.preventDefault();
        event.stopImmediatePropagation();
        if (newWindowEnabled()) {
          yarlOwn.openAuthNavigation(nativeOpen, address, '_blank', AUTH_WINDOW_FEATURES);
        } else {
          window.location.assign(address);
        }
        return;
      }

      if (target === '_blank') {
        if (forceInternal) {
          navigateInPlace(event, address);
        } else if (isInternal(address)) {
          // The page's own handler may still route it; otherwise the engine navigates in place.
          // With new windows on, the new-window handler opens an app window.
          if (!newWindowEnabled()) anchor.target = '_self';
        } else {
          openExternally(event, address);
        }
        return;
      }

      if (target === '_new') {
        if (forceInternal) {
          navigateInPlace(event, address);
        } else {
          event.preventDefault();
          handleExternalLink(address);
        }
        return;
      }

      if (downloadName || yarlOwn.isDownloadableFile(address)) {
        // The engine downloads blob and data addresses itself; the native hook saves them.
        if (isSpecialAddress(address)) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        downloadFile(address, filename);
        return;
      }

      if (!target || target === '_self') {
        if (yarlOwn.isPreviewableMedia(address) || isInternal(address) || forceInternal) return;
        openExternally(event, address);
      }
      // Any other target ("_top", "_parent", a frame name) is the engine's.
    }, true);

    // window.open. A script that kept its own reference from before this point bypasses it.
    window.open = function open(url, name, features) {
      const address = yarlOwn.normalizePopupUrl(url);
      const trimmed = typeof address === 'string' ? address.trim() : '';
      // A two-stage popup that the page fills in later needs a window of its own.
      if (/^about:blank([?#]|$)/i.test(trimmed)) {
        return nativeOpen.call(window, address, name, features);
      }
      if (trimmed.startsWith('#')) {
        window.location.assign(new URL(trimmed, window.location.href).href);
        return window;
      }
      if (yarlOwn.shouldBypassYarlLinkHandling(address)) {
        return nativeOpen.call(window, address, name, features);
      }

      const pageBase = new URL(window.location.href);
      pageBase.search = '';
      pageBase.hash = '';
      if (yarlOwn.isAuthPopup(address, name)) {
        let authUrl = address;
        try {
          authUrl = new URL(address, pageBase).href;
        } catch (_) {
          // Passed on as given.
        }
        return yarlOwn.openAuthNavigation(nativeOpen, authUrl, name, features);
      }

      let resolved;
      try {
        resolved = new URL(address, pageBase).href;
      } catch (_) {
        return nativeOpen.call(window, address, name, features);
      }
      if (!isInternal(resolved)) {
        if (forceInternal) return nativeOpen.call(window, resolved, name, features);
        handleExternalLink(resolved);
        return null;
      }
      if (!newWindowEnabled()) {
        window.location.assign(resolved);
        return window;
      }
      return nativeOpen.call(window, resolved, name, features);
    };

    // Frame links: a frame can only ever open external destinations, never navigate this page
    // or open a sign-in window. Each takes one click or key press of the user that the frame's
    // document received in the last 5 s, as native code has it from the frame's own record of its
    // presses, which no page can make or reach: a frame that posts many links after one click
    // opens the first alone, every further click or key press in a frame opens its own link,
    // however soon, and what this document, another frame or the frame's document before
    // received counts for none. They go out one after the other, so that the first is the one
    // that opens.
    let frameLinksSent = Promise.resolve();
    frameLinkOpener = (url, frame) => {
      if (forceInternal || isInternal(url)) return;
      if (yarlOwn.isAuthLink(url)) return;
      frameLinksSent = frameLinksSent
          .then(() => yarlOwn.yarlCallNative('plugin:shell|open',
                                             {path: url, per_input: true, frame}))
          .catch((error) => console.error('Failed to open URL with shell:', url, error));
    };
    const waiting = pendingFrameLinks;
    pendingFrameLinks = [];
    for (const [source, origin, url] of waiting) routeFrameLink(source, origin, url);

    yarlOwn.setDefaultZoom();

    // An input method's confirming Enter must not reach the page's own key handlers as a submit;
    // the input method still commits its text.
    document.addEventListener('keydown', (event) => {
      if ((event.key === 'Enter' && event.keyCode === 229) || event.key === 'Process') {
        event.stopPropagation();
      }
    }, true);

    // Context menu on media and links.
    const menuTexts = yarlOwn.isChineseLanguage() ? CONTEXT_MENU_TEXTS.zh : CONTEXT_MENU_TEXTS.en;

    function firstCssUrl(value) {
      const match = /url\(\s*(['"]?)(.*?)\1\s*\)/.exec(String(value || ''));
      return match && match[2] ? match[2] : '';
    }

    function findMedia(element) {
      // An image or video without an address has nothing to download.
      if (element instanceof HTMLImageElement && element.src) {
        return {kind: 'image', url: element.src};
      }
      if (element instanceof HTMLVideoElement && (element.src || element.currentSrc)) {
        return {kind: 'video', url: element.src || element.currentSrc};
      }
      const inline = element.style ? firstCssUrl(element.style.backgroundImage) : '';
      if (inline) return {kind: 'image', url: inline};
      const styled = element.closest('[style*="background-image"]');
      const background = styled && styled.style ? firstCssUrl(styled.style.backgroundImage) : '';
      if (background) return {kind: 'image', url: background};
      return null;
    }

    function absoluteMediaUrl(url) {
      // "//host/..." is another host, not a path of this one.
      if (url.startsWith('/') && !url.startsWith('//')) return window.location.origin + url;
      if (url.startsWith('http') || url.startsWith('data:') || url.startsWith('blob:')) return url;
      try {
        return new URL(url, window.location.href).href;
      } catch (_) {
        return url;
      }
    }

    function downloadMedia(url) {
      const address = absoluteMediaUrl(url);
      const filename = yarlOwn.getFilenameFromUrl(address);
      if (isSpecialAddress(address)) {
        triggerNativeDownload(address, filename);
      } else {
        downloadFile(address, filename);
      }
    }

    function copyAddress(url) {
      const copyWithSelection = () => {
        const field = document.createElement('textarea');
        field.value = url;
        field.style.position = 'fixed';
        field.style.opacity = '0';
        (document.body || document.documentElement).appendChild(field);
        field.select();
        try {
          document.execCommand('copy');
        } catch (_) {
          // Copying reports nothing.
        }
        field.remove();
      };
      const clipboard = navigator.clipboard;
      if (clipboard && typeof clipboard.writeText === 'function') {
        clipboard.writeText(url).catch(copyWithSelection);
      } else {
        copyWithSelection();
      }
    }

    function openInBrowser(url) {
      openWithShell(url).catch(() => {});
    }

    function hideContextMenu() {
      const menu = document.getElementById(CONTEXT_MENU_ID);
      if (menu) menu.style.display = 'none';
    }

    function showContextMenu(x, y, items) {
      const existing = document.getElementById(CONTEXT_MENU_ID);
      if (existing) existing.remove();
      const dark = typeof window.matchMedia === 'function' &&
          window.matchMedia('(prefers-color-scheme: dark)').matches;
      const theme = dark ? CONTEXT_MENU_THEMES.dark : CONTEXT_MENU_THEMES.light;

      const menu = document.createElement('div');
      menu.id = CONTEXT_MENU_ID;
      Object.assign(menu.style, {
        position: 'fixed',
        background: theme.background,
        border: theme.border,
        color: theme.color,
        boxShadow: theme.shadow,
        borderRadius: '6px',
        padding: '4px 0',
        minWidth: '120px',
        fontFamily: "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif",
        fontSize: '13px',
        zIndex: '999999',
        userSelect: 'none',
        webkitUserSelect: 'none',
        display: 'none',
      });
      for (const item of items) {
        const entry = document.createElement('div');
        entry.textContent = item.text;
        Object.assign(entry.style, {
          padding: '8px 16px',
          lineHeight: '1.2',
          borderRadius: '3px',
          margin: '2px 4px',
          fontWeight: '400',
          whiteSpace: 'nowrap',
          cursor: 'pointer',
          userSelect: 'none',
          webkitUserSelect: 'none',
          transition: 'background-color 0.1s ease',
          borderBottom: 'none',
        });
        entry.addEventListener('mouseenter', () => {
          entry.style.backgroundColor = theme.hover;
        });
        entry.addEventListener('mouseleave', () => {
          entry.style.backgroundColor = 'transparent';
        });
        entry.addEventListener('click', (event) => {
          event.preventDefault();
          event.stopPropagation();
          item.action();
          hideContextMenu();
        });
        menu.appendChild(entry);
      }
      (document.body || document.documentElement).appendChild(menu);
      menu.style.left = `${x}px`;
      menu.style.top = `${y}px`;
      menu.style.display = 'block';
      const bounds = menu.getBoundingClientRect();
      if (bounds.right > window.innerWidth) menu.style.left = `${x - bounds.width}px`;
      if (bounds.bottom > window.innerHeight) menu.style.top = `${y - bounds.height}px`;
    }

    document.addEventListener('contextmenu', (event) => {
      if (!(event.target instanceof Element)) return;
      const media = findMedia(event.target);
      let link = '';
      if (!media) {
        const anchor = event.target.closest('a');
        if (anchor && typeof anchor.href === 'string') link = anchor.href;
      }
      if (!media && !link) return;
      event.preventDefault();
      event.stopPropagation();

      let items;
      if (media) {
        items = [
          {
            text: media.kind === 'video' ? menuTexts.downloadVideo : menuTexts.downloadImage,
            action: () => downloadMedia(media.url),
          },
          {text: menuTexts.copyAddress, action: () => copyAddress(media.url)},
          {text: menuTexts.openInBrowser, action: () => openInBrowser(media.url)},
        ];
      } else {
        items = [];
        if (yarlOwn.isDownloadableFile(link)) {
          items.push({
            text: menuTexts.downloadFile,
            action: () => downloadFile(link, yarlOwn.getFilenameFromUrl(link)),
          });
        }
        items.push({text: menuTexts.copyAddress, action: () => copyAddress(link)});
        items.push({text: menuTexts.openInBrowser, action: () => openInBrowser(link)});
      }
      showContextMenu(event.clientX, event.clientY, items);
    }, true);

    document.addEventListener('click', hideContextMenu);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') hideContextMenu();
    });
  }

  document.addEventListener('DOMContentLoaded', setUpWhenReady);

  // ---- Notification and badge bridge ---------------------------------------------------------
  // Runs at once, at document start (not at ready), so that the page's own feature detection
  // already finds the bridged `Notification` and Badging API, and its listeners come before the
  // ready-time ones.
  (function installNotificationBridge() {
    if (!yarlOwn.yarlNativeInvoke()) return;
    if (typeof EventTarget !== 'function' || typeof Event !== 'function') return;

    let permVal = 'granted';
    let pageManagedBadge = false;
    let autoBadgeActive = false;
    const FOCUS_CLICK_WINDOW_MS = 60000;
    const MAX_TRACKED_NOTIFICATIONS = 200;
    const liveNotifications = new Map();
    let notifSeq = 0;
    let pendingFocusClick = null;
    let interactionSeq = 0;

    // A fragment dispatches events natively where EventTarget cannot be constructed.
    let BaseTarget = EventTarget;
    try {
      new EventTarget();
    } catch (_) {
      BaseTarget = class FragmentTarget extends EventTarget {
        constructor() {
          super();
          const fragment = document.createDocumentFragment();
          Object.setPrototypeOf(fragment, new.target.prototype);
          return fragment;
        }
      };
    }

    function callNative(command, args) {
      return yarlOwn.yarlCallNative(command, args);
    }

    function setBadge(count) {
      pageManagedBadge = true;
      autoBadgeActive = false;
      callNative('set_dock_badge', {count}).catch(() => {});
    }

    function setLabel(label) {
      pageManagedBadge = true;
      autoBadgeActive = false;
      callNative('set_dock_badge_label', {label}).catch(() => {});
    }

    function clearBadge() {
      callNative('clear_dock_badge', {}).catch(() => {});
    }

    function incrementAutoBadge() {
      if (pageManagedBadge) return;
      autoBadgeActive = true;
      callNative('increment_dock_badge', {}).catch(() => {});
    }

    function dispatchPlain(target, type) {
      target.dispatchEvent(new Event(type));
    }

    function forget(notification) {
      liveNotifications.delete(notification._id);
      if (pendingFocusClick && pendingFocusClick.id === notification._id) pendingFocusClick = null;
    }

    function isLive(notification) {
      return liveNotifications.get(notification._id) === notification;
    }

    function closeNotification(notification) {
      if (!isLive(notification)) return;
      forget(notification);
      callNative('close_notification', {id: notification._id}).catch((error) => {
        console.warn('[Yarl] Failed to withdraw notification:', error);
      });
      setTimeout(() => dispatchPlain(notification, 'close'), 0);
    }

    function newNotificationId() {
      notifSeq += 1;
      return 'yarl-' + notifSeq + '-' + Math.random().toString(36).slice(2, 10);
    }

    function hasFocus() {
      return typeof document.hasFocus === 'function' ? document.hasFocus() : false;
    }

    function option(options, key, fallback) {
      return options[key] === undefined ? fallback : options[key];
    }

    function iconUrl(icon) {
      if (icon === undefined || icon === null || icon === '') return '';
      return typeof icon === 'string' && icon.startsWith('/') ? window.location.origin + icon : icon;
    }

    class YarlNotification extends BaseTarget {
      constructor(title, options) {
        super();
        const opts = options === null || options === undefined ? {} : options;
        this.title = title === undefined ? '' : String(title);
        this.body = option(opts, 'body', '');
        this.tag = option(opts, 'tag', '');
        this.data = option(opts, 'data', null);
        this.dir = option(opts, 'dir', 'auto');
        this.lang = option(opts, 'lang', '');
        this.silent = option(opts, 'silent', false);
        this.requireInteraction = option(opts, 'requireInteraction', false);
        this.timestamp = option(opts, 'timestamp', Date.now());
        this.icon = iconUrl(opts.icon);
        const id = newNotificationId();
        Object.defineProperty(this, '_id', {value: id, writable: true, configurable: true});
        Object.defineProperty(this, '_handlers', {value: {}, writable: true, configurable: true});

        if (this.tag !== '') {
          for (const other of Array.from(liveNotifications.values())) {
            if (other.tag === this.tag) closeNotification(other);
          }
        }
        liveNotifications.set(id, this);
        while (liveNotifications.size > MAX_TRACKED_NOTIFICATIONS) {
          closeNotification(liveNotifications.values().next().value);
        }

        const background = !hasFocus();
        const raisedAt = Date.now();
        const interactionsAtRaise = interactionSeq;
        const seqAtRaise = notifSeq;
        pendingFocusClick = null;

        const notification = this;
        callNative('send_notification', {
          params: {id, title: this.title, body: this.body, icon: this.icon, silent: this.silent},
        }).then((outcome) => {
          if (!isLive(notification)) {
            callNative('close_notification', {id}).catch(() => {});
            return;
          }
          const unread = interactionSeq === interactionsAtRaise;
          const result = outcome || {};
          if (result.suppressed === true) {
            forget(notification);
            if (unread && !pageManagedBadge) autoBadgeActive = true;
            return;
          }
          if (unread && notifSeq === seqAtRaise && background && result.nativeClick !== true) {
            pendingFocusClick = {id, at: raisedAt};
          }
          dispatchPlain(notification, 'show');
          if (unread) incrementAutoBadge();
        }, () => {
          if (!isLive(notification)) return;
          forget(notification);
          dispatchPlain(notification, 'error');
        });
      }

      close() {
        closeNotification(this);
      }

      static get permission() {
        return permVal;
      }

      static set permission(value) {
        permVal = value;
      }

      static requestPermission(callback) {
        if (typeof callback === 'function') callback(permVal);
        return Promise.resolve(permVal);
      }
    }

    for (const type of ['click', 'close', 'show', 'error']) {
      Object.defineProperty(YarlNotification.prototype, 'on' + type, {
        configurable: true,
        enumerable: true,
        get() {
          return this._handlers[type] || null;
        },
        set(handler) {
          const previous = this._handlers[type];
          if (previous) this.removeEventListener(type, previous);
          if (typeof handler === 'function') {
            this._handlers[type] = handler;
            this.addEventListener(type, handler);
          } else {
            delete this._handlers[type];
          }
        },
      });
    }
    for (const key of ['permission', 'requestPermission']) {
      const descriptor = Object.getOwnPropertyDescriptor(YarlNotification, key);
      Object.defineProperty(YarlNotification, key, Object.assign(descriptor, {enumerable: true}));
    }

    function clickNotification(id) {
      const notification = liveNotifications.get(id);
      if (!notification) return;
      pendingFocusClick = null;
      dispatchPlain(notification, 'click');
    }

    function clearAutoBadge() {
      interactionSeq += 1;
      pendingFocusClick = null;
      if (pageManagedBadge || !autoBadgeActive) return;
      autoBadgeActive = false;
      clearBadge();
    }

    function normalizeBadgeCount(count) {
      if (typeof count !== 'number' || !Number.isFinite(count)) {
        throw new TypeError('Badge count must be a finite number.');
      }
      const whole = Math.floor(count);
      return whole > 0 ? Math.min(whole, 99999) : null;
    }

    function setAppBadge(count) {
      if (count === undefined) {
        setLabel('\u2022');
        return Promise.resolve(undefined);
      }
      let normalized;
      try {
        normalized = normalizeBadgeCount(count);
      } catch (error) {
        return Promise.reject(error);
      }
      if (normalized === null) {
        pageManagedBadge = false;
        autoBadgeActive = false;
        clearBadge();
      } else {
        setBadge(normalized);
      }
      return Promise.resolve(undefined);
    }

    function clearAppBadge() {
      pageManagedBadge = false;
      autoBadgeActive = false;
      clearBadge();
      return Promise.resolve(undefined);
    }

    window.addEventListener('focus', () => {
      interactionSeq += 1;
      const candidate = pendingFocusClick;
      pendingFocusClick = null;
      if (candidate && Date.now() - candidate.at <= FOCUS_CLICK_WINDOW_MS) {
        clickNotification(candidate.id);
      }
    });
    document.addEventListener('click', clearAutoBadge, true);
    document.addEventListener('keydown', clearAutoBadge, true);

    function install(target, name, value) {
      try {
        Object.defineProperty(target, name, {value, configurable: true, writable: true});
      } catch (_) {
        // A page that froze the property keeps its own.
      }
    }
    install(window, 'Notification', YarlNotification);
    install(window, '__yarlNotificationClick', clickNotification);
    install(navigator, 'setAppBadge', setAppBadge);
    install(navigator, 'clearAppBadge', clearAppBadge);
  })();
  // ---- end of the notification and badge bridge ----------------------------------------------
})();
