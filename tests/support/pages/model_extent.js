// Run in a page with a screenshot (PNG, base64): the rectangle of the pixels
// that show a red model, with the screenshot's size, all in CSS pixels.
// The preview's background, grid and tool bar are grey or green, so a pixel
// far redder than it is green or blue belongs to the model. A function
// expression, read as text by the Chromium page tests and the end-to-end
// tests alike.
async (png) => {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
  let [left, top, right, bottom, count] = [Infinity, Infinity, -Infinity, -Infinity, 0];
  for (let y = 0; y < bitmap.height; y += 1) {
    for (let x = 0; x < bitmap.width; x += 1) {
      const at = (y * bitmap.width + x) * 4;
      const [r, g, b] = [data[at], data[at + 1], data[at + 2]];
      if (r >= 40 && r > 2 * g && r > 2 * b) {
        left = Math.min(left, x);
        right = Math.max(right, x);
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
        count += 1;
      }
    }
  }
  // Screenshots are taken in device pixels.
  const scale = bitmap.width / window.innerWidth;
  const css = (v) => v / scale;
  return {
    count,
    left: css(left), top: css(top), right: css(right + 1), bottom: css(bottom + 1),
    width: css(bitmap.width), height: css(bitmap.height),
  };
}
