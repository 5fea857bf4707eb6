// The reference photo: chosen or dropped, previewed locally, uploaded, and
// reported back with the stored name and size the service found.

import { api } from "./api.js";
import { $, h, setMessage } from "./dom.js";
import { explain } from "./messages.js";

// The image format by the file's first bytes, as the service's decoder
// tells it: "jpeg", "png", "webp", "bmp", or null for anything else.
export function sniffImage(bytes) {
  const b = bytes;
  const at = (i, ...xs) => xs.every((x, k) => b[i + k] === x);
  if (b.length >= 3 && at(0, 0xff, 0xd8, 0xff)) return "jpeg";
  if (b.length >= 8 && at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return "png";
  if (b.length >= 12 && at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return "webp";
  if (b.length >= 2 && at(0, 0x42, 0x4d)) return "bmp";
  return null;
}

const NOT_AN_IMAGE = "This file isn't a JPEG, PNG, WebP or BMP image (judging by its content), so it wasn't uploaded. Please choose a photo in one of those formats.";

export class PhotoPicker {
  // onChange(photo | null) with photo = { filename, width, height }.
  constructor(onChange) {
    this.onChange = onChange;
    this.input = $("#photo-input");
    this.drop = $("#photo-drop");
    this.preview = $("#photo-preview");
    this.info = $("#photo-info");
    this.error = $("#photo-error");
    this.objectUrl = null;
    this.seq = 0;
    this.adoptions = 0;
    this.photo = null;

    this.input.addEventListener("change", () => {
      if (this.input.files && this.input.files[0]) this.take(this.input.files[0]);
    });
    for (const type of ["dragenter", "dragover"]) {
      this.drop.addEventListener(type, (e) => {
        e.preventDefault();
        this.drop.classList.add("dragover");
      });
    }
    for (const type of ["dragleave", "dragend"]) {
      this.drop.addEventListener(type, () => this.drop.classList.remove("dragover"));
    }
    this.drop.addEventListener("drop", (e) => {
      e.preventDefault();
      this.drop.classList.remove("dragover");
      const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (file) this.take(file);
    });
    // A photo dropped beside the drop zone should not replace the page.
    window.addEventListener("dragover", (e) => e.preventDefault());
    window.addEventListener("drop", (e) => e.preventDefault());
  }

  async take(file) {
    const seq = ++this.seq;
    setMessage(this.error, "");
    let kind = null;
    try {
      kind = sniffImage(new Uint8Array(await file.slice(0, 16).arrayBuffer()));
    } catch {
      kind = null;
    }
    if (seq !== this.seq) return;
    if (!kind) {
      this._setPreview(null);
      this.input.value = "";
      this.info.replaceChildren();
      this.photo = null;
      setMessage(this.error, NOT_AN_IMAGE);
      this.onChange(null);
      return;
    }
    this._setPreview(file);
    this.info.replaceChildren(`Uploading ${file.name}…`);
    this.photo = null;
    this.onChange(null);
    try {
      const reply = await api.upload(file);
      if (seq !== this.seq) return;
      const { filename, width, height } = reply;
      if (typeof filename !== "string" || !filename) throw new Error("no name");
      this._ready({ filename, width, height });
    } catch (err) {
      if (seq !== this.seq) return;
      this._setPreview(null);
      this.input.value = "";
      this.info.replaceChildren();
      setMessage(this.error, explain(err, "upload"));
      this.onChange(null);
    }
  }

  // A photo the service keeps already (that of a scan opened from the list or
  // after a reload), taken only while none is chosen or uploading here, so
  // that a new scan can start from it without choosing the file again. A
  // photo the service no longer has is not taken.
  // The preview loads the photo once, hidden until it has.
  adopt(filename, url) {
    if (!filename || this.photo || this.objectUrl) return;
    const seq = this.seq;
    const adoption = ++this.adoptions;
    const preview = this.preview;
    preview.hidden = true;
    preview.addEventListener(
      "load",
      () => {
        if (seq !== this.seq || adoption !== this.adoptions || this.photo || this.objectUrl) return;
        setMessage(this.error, "");
        preview.hidden = false;
        this._ready({ filename, width: preview.naturalWidth, height: preview.naturalHeight });
      },
      { once: true },
    );
    preview.src = url;
  }

  _ready(photo) {
    const { filename, width, height } = photo;
    this.photo = photo;
    const size = Number.isFinite(width) && Number.isFinite(height) ? `${width} × ${height} px` : "size unknown";
    this.info.replaceChildren(
      h("span", { class: "ok" }, "✓ Ready"),
      " · stored as ",
      h("code", { id: "photo-name" }, filename),
      " · ",
      h("span", { id: "photo-size" }, size),
    );
    this.onChange(this.photo);
  }

  _setPreview(file) {
    if (this.objectUrl) URL.revokeObjectURL(this.objectUrl);
    this.objectUrl = null;
    if (!file) {
      this.preview.hidden = true;
      this.preview.removeAttribute("src");
      return;
    }
    this.objectUrl = URL.createObjectURL(file);
    this.preview.src = this.objectUrl;
    this.preview.hidden = false;
    // A file the browser cannot show (a BMP variant, say) keeps no broken icon.
    this.preview.addEventListener(
      "error",
      () => {
        this.preview.hidden = true;
      },
      { once: true },
    );
  }
}
