// Turns the service's short refusals into sentences a person can act on.

// Labels of the request keys, as the page shows them.
export const KEY_LABELS = {
  filename: "reference photo",
  mode: "imagery",
  bounds: "search box",
  south: "south bound",
  west: "west bound",
  north: "north bound",
  east: "east bound",
  threshold: "match threshold",
  api_key: "access key",
  w_phash: "pHash weight",
  w_ssim: "SSIM weight",
  w_histogram: "histogram weight",
  w_template: "template weight",
  w_geometry: "geometry check",
  rate_limit: "pause between downloads",
  max_results: "match limit",
  parallel: "parallel downloads",
  coarse_spacing: "coarse spacing",
  fine_spacing: "fine spacing",
  fine_radius: "fine radius",
  coarse_headings: "coarse headings",
  fine_headings: "fine headings",
  source: "tile source",
  coarse_zoom: "coarse zoom",
  fine_zoom: "fine zoom",
};

function label(key) {
  const k = String(key).replace(/^bounds\./, "");
  return KEY_LABELS[k] || k;
}

function capitalise(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const OFFLINE = "Quillmer's service can't be reached. Is it still running?";

// context: "upload", "scan", "estimate" or "status".
export function explain(err, context) {
  if (!err) return "";
  if (err.offline) return OFFLINE;
  const code = err.code;
  if (code) {
    if (context === "upload") {
      if (code === "No image") return "The photo didn't reach the service. Please choose it again.";
      if (code === "No file") return "No file was chosen. Please pick a photo.";
      if (code === "Bad format") return "That file type isn't supported. Please use a JPEG, PNG, WebP or BMP photo.";
    }
    if (code === "No image") return "Upload a reference photo first.";
    if (code === "Not found") {
      return context === "scan"
        ? "The service no longer has this photo. Please upload it again."
        : "The service doesn't know this scan any more (was it restarted?).";
    }
    if (code === "Bad bounds") return "The search box isn't valid. Check that every bound is a number and that south lies below north and west below east.";
    if (code === "Area too large") return "This box is too large to scan. Please draw a smaller one.";
    if (code.startsWith("bounds: mid-latitude")) return "The middle of the box must lie between latitudes −90° and 90°.";
    let m = /^Bad parameter: (.+)$/.exec(code);
    if (m) return `The ${label(m[1])} isn't valid. Please check it.`;
    m = /^(\S+) must be above 0$/.exec(code);
    if (m) return `${capitalise(label(m[1]))} must be above 0.`;
    m = /^(\S+) must be a whole number from 0 to 24$/.exec(code);
    if (m) return `${capitalise(label(m[1]))} must be a whole number from 0 to 24.`;
    return code;
  }
  switch (err.status) {
    case 413:
      return "This file is larger than the 50 MB the service accepts. Please choose a smaller photo.";
    case 500:
      if (context === "upload") return "The service couldn't read this file as an image. It may be damaged or in a format it doesn't know.";
      if (context === "scan") return "The service couldn't start the scan; the stored photo may be damaged. Try uploading it again.";
      if (context === "estimate") return "No estimate for these settings.";
      return "The service ran into a problem.";
    default:
      return `The service answered with an unexpected error (HTTP ${err.status}).`;
  }
}
