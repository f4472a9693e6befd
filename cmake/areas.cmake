# Engine and game areas: name, the areas it links, and its source folders.
# An area whose folders hold no sources yet is skipped.
