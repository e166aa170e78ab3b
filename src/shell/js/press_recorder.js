// Press recorder: in every subframe, in a script world of the shell's own, it tells native code
// of each click and key press of the user that the frame's document receives. An open that the
// top page passes on for a frame takes one such press of that frame (Window::take_frame_press).
// The page's scripts live in another world: they cannot reach the message handler, which is
// registered for this world alone, nor change what this script reads; and the engine marks
// only the events of real input as trusted. Its capturing listeners are added at document start,
// before any of the page's, so the record is sent before the page's own listeners see the press.
(function () {
  if (window.top === window) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.yarlPress;
  if (!handler) return;

  // The frame's index among its parent's frames, and those of its ancestors, from the top.
  function place() {
    const indexes = [];
    for (let frame = window; frame !== window.top; frame = frame.parent) {
      const parent = frame.parent;
      let index = 0;
      while (index < parent.length && parent[index] !== frame) index += 1;
      indexes.unshift(index);
    }
    return indexes;
  }

  // The document's origin, as the engine gives it with the frame's messages: "null" for a
  // sandboxed frame, whose address still has an origin of its own.
  function record(event) {
    if (event.isTrusted) handler.postMessage({origin: self.origin, place: place()});
  }

  // Touches are left out. A second button pressed while another is held comes as a
  // `pointermove` with that button; `BUTTON_BITS` gives the bit of `buttons` for each `button`.
  const BUTTON_BITS = [1, 4, 2, 8, 16];
  const isMouse = (event) => event.pointerType !== 'touch';
  addEventListener('keydown', record, true);
  addEventListener('pointerdown', (event) => {
    if (isMouse(event)) record(event);
  }, true);
  addEventListener('pointermove', (event) => {
    const bit = BUTTON_BITS[event.button];
    if (isMouse(event) && bit !== undefined && (event.buttons & bit) !== 0) record(event);
  }, true);
})();
