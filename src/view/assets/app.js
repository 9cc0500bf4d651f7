// Stands in for the viewer's script until the page is built.
"use strict";
