"""Configuration of the documentation site: `sphinx-build -W -b html docs build/docs-html`
(tools/test.sh builds it with warnings as errors)."""

import geom

project = "geom"
release = geom.__version__
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.autosummary", "numpydoc"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]
autodoc_typehints = "none"  # the signatures show them; numpydoc sections say what they mean
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
html_theme = "alabaster"
html_title = "geom"
