// Number and time formatting for people. Pure functions, no DOM.

const grouping = new Intl.NumberFormat("en", { maximumFractionDigits: 0 });

export function isNum(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// 1540347 -> "1,540,347"; non-numbers -> "–".
export function count(value) {
  return isNum(value) ? grouping.format(value) : "–";
}

const pluralRules = new Intl.PluralRules("en");

// A count with its noun in the right form: plural(1, "match", "matches") ->
// "1 match", plural(2300, "tile") -> "2,300 tiles". The rules of the page's
// language pick the form, so 1 and 1.0 read alike and 0 takes the plural.
export function plural(n, one, other = `${one}s`) {
  const form = isNum(n) && pluralRules.select(n) === "one" ? one : other;
  return `${count(n)} ${form}`;
}

// The noun alone, in the form that goes with n.
export function noun(n, one, other = `${one}s`) {
  return isNum(n) && pluralRules.select(n) === "one" ? one : other;
}

// One formatter for each number of digits: making one costs far more than
// using it, and a table of matches formats thousands of numbers.
const fixedFormats = new Map();

export function fixed(value, digits) {
  if (!isNum(value)) return "–";
  let format = fixedFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("en", { minimumFractionDigits: digits, maximumFractionDigits: digits });
    fixedFormats.set(digits, format);
  }
  return format.format(value);
}

export function money(value) {
  return isNum(value) ? `$${fixed(value, 2)}` : "–";
}

// A score or share in percent with one decimal: 71.3 -> "71.3 %".
export function percent(value) {
  return isNum(value) ? `${fixed(value, 1)} %` : "–";
}

// A share in percent, whole numbers without decimals: 100 -> "100 %",
// 1.9 -> "1.9 %".
export function share(value) {
  if (!isNum(value)) return "–";
  return Number.isInteger(value) ? `${value} %` : `${fixed(value, 1)} %`;
}

export function degrees(value) {
  return isNum(value) ? `${Math.round(value * 10) / 10}°` : "–";
}

export function coordinate(value) {
  return isNum(value) ? value.toFixed(5) : "–";
}

// Elapsed time as a clock: 42 -> "0:42", 3725 -> "1:02:05".
export function clock(seconds) {
  if (!isNum(seconds) || seconds < 0) return "–";
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// A rough duration for an estimate: "under a minute", "about 4 min",
// "about 2 h 10 min".
export function roughDuration(seconds) {
  if (!isNum(seconds) || seconds < 0) return "–";
  if (seconds < 10) return "a few seconds";
  if (seconds < 60) return `about ${Math.round(seconds / 5) * 5} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m ? `about ${h} h ${m} min` : `about ${h} h`;
}

const KM_PER_DEG_LAT = 110.574;
const KM_PER_DEG_LNG_EQUATOR = 111.32;

// Width, height and area of a bounds box in kilometres, measured along its
// middle latitude (close enough for boxes a few dozen km across).
export function boxSize(b) {
  const mid = ((b.north + b.south) / 2) * (Math.PI / 180);
  const width = Math.abs(b.east - b.west) * KM_PER_DEG_LNG_EQUATOR * Math.cos(mid);
  const height = Math.abs(b.north - b.south) * KM_PER_DEG_LAT;
  return { width, height, area: width * height };
}

// "850 m" below one km, "4.21 km" below 100, "312 km" above.
export function distance(km) {
  if (!isNum(km)) return "–";
  if (km < 1) return `${Math.round(km * 1000)} m`;
  if (km < 100) return `${fixed(km, 2)} km`;
  return `${count(Math.round(km))} km`;
}

export function area(km2) {
  if (!isNum(km2)) return "–";
  if (km2 < 0.01) return `${count(Math.round(km2 * 1e6))} m²`;
  if (km2 < 100) return `${fixed(km2, 2)} km²`;
  return `${count(Math.round(km2))} km²`;
}
