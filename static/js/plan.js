// The page's own copy of the scan geometry: how the engines lay out their
// coarse grids and tiles, so the page can bound what the fine pass may cost
// and shade what a running scan has already swept. The walks add each step
// to the last value in doubles, as the service does, so the counts agree.

const M_PER_DEG = 111320.0;
const rad = (deg) => (deg * Math.PI) / 180;

function steps(from, to, step) {
  let n = 0;
  for (let v = from; v <= to; v += step) n += 1;
  return n;
}

// Rows and columns of the coarse grid over a box at this spacing (metres),
// with the steps in degrees. Rows run south to north, each west to east.
export function coarseGrid(b, spacing) {
  const latStep = spacing / M_PER_DEG;
  const lngStep = spacing / (M_PER_DEG * Math.cos(rad((b.south + b.north) / 2)));
  if (!(latStep > 0 && lngStep > 0)) return { rows: 0, cols: 0, latStep, lngStep };
  return { rows: steps(b.south, b.north, latStep), cols: steps(b.west, b.east, lngStep), latStep, lngStep };
}

// Number of points of the fine grid round one centre.
export function finePointCount(radius, spacing, clat = 0) {
  const c = Math.cos(rad(clat));
  const latHalf = radius / M_PER_DEG;
  const lngHalf = radius / (M_PER_DEG * c);
  const latStep = spacing / M_PER_DEG;
  const lngStep = spacing / (M_PER_DEG * c);
  if (!(latStep > 0 && lngStep > 0)) return 0;
  return steps(clat - latHalf, clat + latHalf, latStep) * steps(-lngHalf, lngHalf, lngStep);
}

export function ll2t(lat, lng, z) {
  const n = 2 ** z;
  const phi = rad(lat);
  const x = Math.trunc(((lng + 180) / 360) * n);
  const y = Math.trunc(((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n);
  return { x, y };
}

export function t2ll(x, y, z) {
  const n = 2 ** z;
  const lng = (x / n) * 360 - 180;
  const lat = (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / n))) * 180) / Math.PI;
  return { lat, lng };
}

// The coarse tiles over a box: columns x1..x2, each column's rows y1..y2.
export function coarseTiles(b, z) {
  const a = ll2t(b.north, b.west, z);
  const c = ll2t(b.south, b.east, z);
  return { x1: Math.min(a.x, c.x), x2: Math.max(a.x, c.x), y1: Math.min(a.y, c.y), y2: Math.max(a.y, c.y), z };
}

// The fine pass as the page can bound it before the scan: none when no
// coarse candidate comes close, `most` when every one does. Units are those
// of the scan's counters (grid points or tiles) and, for the cost, images.
//   settings: the scan request body (bounds and the mode's members).
export function fineRange(mode, settings, est) {
  if (!est || !settings || !settings.bounds) return null;
  if (mode === "satellite") {
    const dz = settings.fine_zoom - settings.coarse_zoom;
    const per = dz >= 0 ? 4 ** dz : 0;
    return { coarse: est.coarse_tiles, most: est.coarse_tiles * per, expected: est.fine_tiles, unit: "tile", perHit: per };
  }
  if (mode === "google" || mode === "baidu") {
    const m = mode === "google" ? finePointCount(settings.fine_radius, settings.fine_spacing) : 49;
    const views = mode === "google" ? (settings.fine_headings || []).length : 8;
    const coarseViews = mode === "google" ? (settings.coarse_headings || []).length : 4;
    const n = est.coarse_points;
    return {
      coarse: n,
      most: n * m,
      expected: views ? Math.trunc(est.fine_images / views) : 0,
      unit: "point",
      perHit: m,
      views,
      coarseViews,
      mostImages: n * m * views,
      coarseImagesMost: n * coarseViews,
    };
  }
  return null;
}
