// The fixed parts of the memory view page: the markup here, and the style sheet and the script that
// draws the page from its embedded "vek-data" element, kept as memory_view_page.css and
// memory_view_page.js and embedded at build time (memory_view_page_text.hpp, generated into the
// build tree). Nothing here loads anything from elsewhere.
//
// The page, in order: MEMORY_VIEW_HEAD, the title, MEMORY_VIEW_CSS in a <style> element that ends
// the head, MEMORY_VIEW_BODY, the data, MEMORY_VIEW_JS in a <script> element that ends the page.
#pragma once

#include <string_view>

#include "memory_view_page_text.hpp"  // MEMORY_VIEW_CSS, MEMORY_VIEW_JS

namespace vek::report::detail {

inline constexpr std::string_view MEMORY_VIEW_HEAD = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)page";

inline constexpr std::string_view MEMORY_VIEW_BODY = R"page(<body>
<h1 id="title"></h1>
<p id="summary"></p>
<h2>Live SRAM per tile (rows) and phase (columns)</h2>
<div class="legend" id="heat-legend"></div>
<div class="wrap"><canvas id="heat" width="1200" height="420"></canvas></div>
<p class="hint">The peak is marked by the white cross. Click a tile to see its SRAM over time.</p>
<h2 id="tile-title">Tile</h2>
<p><label>Tile <input id="tile-input" type="number" min="0" step="1" style="width: 6em"></label>
<span id="tile-summary"></span></p>
<div class="wrap"><canvas id="tile-usage" width="1200" height="90"></canvas></div>
<div class="wrap"><canvas id="tile-map" width="1200" height="520"></canvas></div>
<div class="legend">
<span><i style="background:#4e79a7"></i>home</span><span><i style="background:#f28e2b"></i>staging</span>
<span><i style="background:#b07aa1"></i>view inside other storage</span>
<span><i style="background:rgba(225,87,89,.6);border:1px solid #e15759"></i>held after its last access (the worst ones outlined)</span>
<span><i style="background:rgba(255,255,255,.18);border:1px solid #999"></i>fixed window</span>
<span><i style="background:#333"></i>unused addresses left out</span>
</div>
<div class="tables">
<div><h2>Largest tensors</h2><table id="largest"></table></div>
<div><h2>Tiles closest to full</h2><table id="fullest"></table></div>
</div>
<h2>Held after the last access</h2>
<p id="held-summary"></p>
<table id="worst-held"></table>
<div id="tooltip"></div>
<div id="status" data-errors="0"></div>
)page";

}  // namespace vek::report::detail
