// Where the stand-in provider's demo scene lies, and what the tests search
// it with.
import path from "node:path";
import { PHOTOS } from "./harness.mjs";

export const DEMO = {
  box: { south: 48.85, west: 2.28, north: 48.87, east: 2.31 },
  photo: path.join(PHOTOS, "reference.jpg"),
  // A box where the scene holds nothing.
  emptyBox: { south: -10.01, west: 20, north: -10, east: 20.01 },
  key: "demo-key",
};
