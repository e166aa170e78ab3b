// Title-bar colour, in the main frame of a window whose title bar is transparent: the colour
// along the page's top edge is sampled and the window behind the bar is painted with it, so the
// bar reads as part of the page.
(function () {
  const SAMPLE_POINTS = [0.25, 0.5, 0.75];
  const MIN_ALPHA = 128;
  const SCHEDULE_MS = 150;
  const TICK_MS = 1500;
  const WATCHED_ATTRIBUTES = ['class', 'style', 'data-theme'];

  let probe = null;
  let lastSentKey = '';
  let pending = null;
  let warned = false;

  function invoke() {
    const yarl = window.__YARL__;
    return yarl && yarl.core && typeof yarl.core.invoke === 'function' ? yarl.core.invoke : null;
  }

  function colourProbe() {
    if (probe) return probe;
    try {
      const canvas = document.createElement('canvas');
      canvas.width = 1;
      canvas.height = 1;
      probe = canvas.getContext('2d', {willReadFrequently: true});
    } catch (_) {
      probe = null;
    }
    return probe;
  }

  // The opaque enough colour of a CSS value as [red, green, blue], or none.
  function colourOf(value) {
    if (!value || value === 'transparent') return null;
    const context = colourProbe();
    if (!context) return null;
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = 'rgba(0, 0, 0, 0)';
    context.fillStyle = value;
    context.fillRect(0, 0, 1, 1);
    const [red, green, blue, alpha] = context.getImageData(0, 0, 1, 1).data;
    return alpha >= MIN_ALPHA ? [red, green, blue] : null;
  }

  function backgroundAt(x) {
    for (let element = document.elementFromPoint(x, 0); element; element = element.parentElement) {
      const colour = colourOf(getComputedStyle(element).backgroundColor);
      if (colour) return colour;
    }
    return null;
  }

  const keyOf = (colour) => (colour ? colour.join(',') : '');

  // The colour most of the samples share; the middle sample when they all differ.
  function pageTopColour() {
    const width = window.innerWidth;
    if (!width) return null;
    const samples = SAMPLE_POINTS.map((share) => backgroundAt(Math.floor(width * share)));
    const keys = samples.map(keyOf);
    for (let i = 0; i < samples.length; i += 1)
      if (keys.indexOf(keys[i], i + 1) !== -1) return samples[i];
    return samples[1];
  }

  function update() {
    pending = null;
    const colour = pageTopColour();
    if (!colour) return;
    const key = keyOf(colour);
    const call = invoke();
    if (key === lastSentKey || !call) return;
    lastSentKey = key;
    const [red, green, blue] = colour;
    Promise.resolve()
      .then(() => call('set_title_bar_color', {red, green, blue}))
      .catch((error) => {
        if (warned) return;
        warned = true;
        console.warn('[Yarl] Failed to color the title bar:', error);
      });
  }

  function schedule() {
    if (pending === null) pending = setTimeout(update, SCHEDULE_MS);
  }

  function start() {
    update();
    const observer = new MutationObserver(schedule);
    for (const element of [document.documentElement, document.body])
      if (element)
        observer.observe(element, {attributes: true, attributeFilter: WATCHED_ATTRIBUTES});
    window.addEventListener('load', schedule);
    window.addEventListener('resize', schedule);
    const scheme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)');
    if (scheme && typeof scheme.addEventListener === 'function')
      scheme.addEventListener('change', schedule);
    setInterval(schedule, TICK_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
