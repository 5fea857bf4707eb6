// placeholder, replaced by the geometry implementation
