// Toast: a short message box at the bottom right of the page, shown by native code through
// yarlToast("<message>"). Toasts do not queue; several at once lie on top of each other.
(function () {
  const TOAST_STYLE = {
    position: 'fixed',
    bottom: '24px',
    right: '28px',
    height: '32px',
    lineHeight: '32px',
    minWidth: '80px',
    maxWidth: '60%',
    padding: '0 12px',
    color: 'rgb(255, 255, 255)',
    background: 'rgba(0, 0, 0,.8)',
    borderRadius: '8px',
    textAlign: 'center',
    fontSize: '13px',
    zIndex: '999999',
  };
  const VISIBLE_MS = 3000;
  const FADE_MS = 500;

  function yarlToast(message) {
    const toast = document.createElement('div');
    Object.assign(toast.style, TOAST_STYLE);
    toast.innerHTML = message;
    document.body.appendChild(toast);
    setTimeout(() => {
      toast.style.transition = 'transform 0.5s ease-in, opacity 0.5s ease-in';
      toast.style.opacity = '0';
      setTimeout(() => {
        if (toast.parentNode === document.body) document.body.removeChild(toast);
      }, FADE_MS);
    }, VISIBLE_MS);
  }

  document.addEventListener('DOMContentLoaded', () => {
    window.yarlToast = yarlToast;
  });
})();
