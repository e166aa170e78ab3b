// Press recorder: in every subframe, in a script world of the shell's own, it tells native code
// of each click and key press of the user that the frame's document receives, and of each new
// document that starts in the frame. An open that the top page passes on for a frame takes one
// such press of that frame (Window::take_frame_press); a new document at a place ends the presses
// of the documents that were there before it. The page's scripts live in another world: they
// cannot reach the message handler, which is registered for this world alone, nor change what
// this script reads; and the engine marks only the events of real input as trusted. It runs at
// the start of every document, before any of the page's scripts, so the start is told before the
// new document can post a link, and its capturing listeners come before any of the page's, so a
// press is told before the page's own listeners see it.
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

  // `origin`: the document's origin, as the engine gives it with the frame's messages: "null"
  // for a sandboxed frame, whose address still has an origin of its own.
  const tell = (kind) => handler.postMessage({kind, origin: self.origin, place: place()});
  tell('start');

  function record(event) {
    if (event.isTrusted) tell('press');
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
