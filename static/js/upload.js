// The reference photo: chosen or dropped, previewed locally, uploaded, and
// reported back with the stored name and size the service found.

import { api } from "./api.js";
import { $, h, setMessage } from "./dom.js";
import { explain } from "./messages.js";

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
    this._setPreview(file);
    setMessage(this.error, "");
    this.info.replaceChildren(`Uploading ${file.name}…`);
    this.photo = null;
    this.onChange(null);
    try {
      const reply = await api.upload(file);
      if (seq !== this.seq) return;
      const { filename, width, height } = reply;
      if (typeof filename !== "string" || !filename) throw new Error("no name");
      this.photo = { filename, width, height };
      const size = Number.isFinite(width) && Number.isFinite(height) ? `${width} × ${height} px` : "size unknown";
      this.info.replaceChildren(
        h("span", { class: "ok" }, "✓ Ready"),
        " · stored as ",
        h("code", { id: "photo-name" }, filename),
        " · ",
        h("span", { id: "photo-size" }, size),
      );
      this.onChange(this.photo);
    } catch (err) {
      if (seq !== this.seq) return;
      this._setPreview(null);
      this.input.value = "";
      this.info.replaceChildren();
      setMessage(this.error, explain(err, "upload"));
      this.onChange(null);
    }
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
    this.preview.onerror = () => {
      this.preview.hidden = true;
    };
  }
}
