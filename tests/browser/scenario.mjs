// The stand-in provider's demo scene (demo/fake_provider_main.cpp): a box in
// Paris with imagery that matches the reference photo round one spot and
// unrelated imagery everywhere else.
import path from "node:path";
import { PHOTOS } from "./harness.mjs";

export const DEMO = {
  box: { south: 48.85, west: 2.28, north: 48.87, east: 2.31 },
  // A smaller box round the matching spot (48.8575, 2.296), so a Street
  // View scan with its fine pass stays short.
  streetBox: { south: 48.8555, west: 2.2935, north: 48.8595, east: 2.2985 },
  // A box where the scene holds nothing.
  emptyBox: { south: -10.01, west: 20, north: -10, east: 20.01 },
  photo: path.join(PHOTOS, "reference.jpg"),
  key: "demo-key",
};
