'use strict';
const status = document.getElementById('status');
const errors = [];
window.addEventListener('error', (event) => {
  errors.push(String(event.message));
  status.dataset.errors = String(errors.length);
  status.textContent = 'errors: ' + errors.join('; ');
});
const started = performance.now();
const timings = [];
function mark(name) { timings.push(name + ' ' + Math.round(performance.now() - started)); }
const data = JSON.parse(document.getElementById('vek-data').textContent);
mark('parsed');

// Base64 to bytes: natively where the browser can, else through atob.
function decode(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The integers of a packed field: `count` values of `width` bytes, little-endian, times `unit`.
function unpack(field) {
  const bytes = decode(field.data);
  let values;
  if (field.width === 1) {
    values = bytes;
  } else if (field.width === 2) {
    values = new Uint16Array(bytes.buffer, 0, field.count);
  } else if (field.width === 4) {
    values = new Uint32Array(bytes.buffer, 0, field.count);
  } else {
    values = new Uint32Array(field.count);
    for (let i = 0, at = 0; i < field.count; ++i, at += 3) values[i] = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
  }
  if (field.unit === 1) return values;
  const scaled = new Uint32Array(field.count);
  for (let i = 0; i < field.count; ++i) scaled[i] = values[i] * field.unit;
  return scaled;
}

const T = data.tiles, P = data.phases;
// Tile-major live bytes, expanded from each tile's steps: from a step's phase to the next step's.
const heat = new Uint32Array(T * P);
{
  const starts = unpack(data.heat.tileStart), phases = unpack(data.heat.phase), bytes = unpack(data.heat.bytes);
  for (let t = 0; t < T; ++t) {
    for (let s = starts[t]; s < starts[t + 1]; ++s) {
      const until = s + 1 < starts[t + 1] ? phases[s + 1] : P;
      heat.fill(bytes[s], t * P + phases[s], t * P + until);
    }
  }
}
const phaseKinds = unpack(data.phaseKinds);
const tileStart = unpack(data.tileStart);
const A = {};
for (const name of Object.keys(data.allocations)) A[name] = unpack(data.allocations[name]);
mark('unpacked');
const KIND_NAMES = ['home', 'staging', 'view'];
const KIND_COLOURS = ['#4e79a7', '#f28e2b', '#b07aa1'];
const worstRows = new Set(data.worstHeld.map((entry) => entry.row));

const fmt = (n) => Number(n).toLocaleString('en-US');
const hex = (n) => '0x' + Number(n).toString(16);
const kib = (n) => (n / 1024).toFixed(1) + ' KiB';
function phaseName(p) { return 'phase ' + p + (phaseKinds[p] ? ' (compute)' : ' (exchange)'); }

// Dark blue through green to yellow for 0..1; black for nothing live.
function colour(fraction) {
  if (fraction <= 0) return [17, 17, 17];
  const stops = [[38, 20, 90], [33, 110, 160], [40, 170, 120], [180, 210, 60], [253, 231, 37]];
  const x = Math.min(1, fraction) * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(x)), t = x - i;
  return stops[i].map((c, k) => Math.round(c + (stops[i + 1][k] - c) * t));
}

const tooltip = document.getElementById('tooltip');
function showTooltip(event, text) {
  tooltip.textContent = text;
  tooltip.style.display = 'block';
  tooltip.style.left = Math.min(event.clientX + 14, window.innerWidth - 380) + 'px';
  tooltip.style.top = (event.clientY + 14) + 'px';
}
function hideTooltip() { tooltip.style.display = 'none'; }

// Each display pixel shows the most bytes of the tiles and phases it covers, so no hot spot is
// lost when thousands of tiles share a few hundred pixel rows.
const heatCanvas = document.getElementById('heat');
function drawHeat() {
  const width = heatCanvas.width, height = heatCanvas.height;
  const context = heatCanvas.getContext('2d');
  const image = context.createImageData(width, height);
  const peak = Math.max(1, data.peak.bytes);
  const palette = [];
  for (let i = 0; i < 256; ++i) palette.push(colour(i / 255));
  for (let y = 0; y < height; ++y) {
    const t0 = Math.floor(y * T / height), t1 = Math.max(t0 + 1, Math.floor((y + 1) * T / height));
    for (let x = 0; x < width; ++x) {
      const p0 = Math.floor(x * P / width), p1 = Math.max(p0 + 1, Math.floor((x + 1) * P / width));
      let most = 0;
      for (let t = t0; t < t1 && t < T; ++t) {
        for (let p = p0; p < p1 && p < P; ++p) most = Math.max(most, heat[t * P + p]);
      }
      const c = most === 0 ? [17, 17, 17] : palette[Math.max(1, Math.round(most / peak * 255))];
      const at = (y * width + x) * 4;
      image.data[at] = c[0]; image.data[at + 1] = c[1]; image.data[at + 2] = c[2]; image.data[at + 3] = 255;
    }
  }
  context.putImageData(image, 0, 0);
  if (P > 0 && T > 0) {
    const x = (data.peak.phase + 0.5) * width / P, y = (data.peak.tile + 0.5) * height / T;
    context.strokeStyle = '#fff';
    context.lineWidth = 1;
    context.setLineDash([4, 3]);
    context.beginPath();
    context.moveTo(x, 0); context.lineTo(x, height); context.moveTo(0, y); context.lineTo(width, y);
    context.stroke();
    context.setLineDash([]);
    context.lineWidth = 2;
    context.beginPath();
    context.arc(x, y, 7, 0, 2 * Math.PI);
    context.stroke();
  }
  status.dataset.heatDrawn = '1';
}

function heatCell(event) {
  const box = heatCanvas.getBoundingClientRect();
  const tile = Math.floor((event.clientY - box.top) / box.height * T);
  const phase = Math.floor((event.clientX - box.left) / box.width * P);
  return [Math.min(T - 1, Math.max(0, tile)), Math.min(P - 1, Math.max(0, phase))];
}
heatCanvas.addEventListener('mousemove', (event) => {
  const [tile, phase] = heatCell(event);
  showTooltip(event, 'tile ' + tile + ', ' + phaseName(phase) + '\n' + fmt(heat[tile * P + phase]) + ' bytes live');
});
heatCanvas.addEventListener('mouseleave', hideTooltip);
heatCanvas.addEventListener('click', (event) => selectTile(heatCell(event)[0]));

function legend() {
  const items = [0.1, 0.4, 0.7, 1].map((f) => {
    const c = colour(f);
    return '<span><i style="background:rgb(' + c.join(',') + ')"></i>' + kib(f * data.peak.bytes) + '</span>';
  });
  document.getElementById('heat-legend').innerHTML =
      '<span><i style="background:#111"></i>nothing live</span>' + items.join('');
}

const usageCanvas = document.getElementById('tile-usage');
const mapCanvas = document.getElementById('tile-map');
let current = { tile: -1, axis: null };

// The address axis of a tile: the byte ranges its allocations use, merged where they nearly meet;
// the unused addresses between them are drawn as a thin gap so that the used bytes get the
// height. A tile without allocations shows the fixed windows.
const GAP = 12;
const MIN_PART = 18;
function addressAxis(tile, height) {
  const ranges = [];
  for (let r = tileStart[tile]; r < tileStart[tile + 1]; ++r) {
    if (A.until[r] > A.from[r] && A.size[r] > 0) ranges.push([A.address[r], A.address[r] + A.size[r]]);
  }
  if (ranges.length === 0) for (const w of data.windows) ranges.push([w.base, w.limit]);
  ranges.sort((x, y) => x[0] - y[0]);
  const span = ranges.length ? Math.max(...ranges.map((r) => r[1])) - ranges[0][0] : 1;
  const parts = [];
  for (const [begin, end] of ranges) {
    const last = parts[parts.length - 1];
    if (last && begin <= last.end + span / 50) { last.end = Math.max(last.end, end); continue; }
    parts.push({ begin, end });
  }
  if (parts.length === 0) parts.push({ begin: 0, end: 1 });
  // Every part gets at least MIN_PART pixels, the rest of the height in proportion to its bytes.
  const used = parts.reduce((sum, part) => sum + part.end - part.begin, 0);
  const spare = Math.max(0, height - GAP * (parts.length - 1) - MIN_PART * parts.length);
  let y = 0;
  for (const part of parts) {
    part.y = y;
    part.height = MIN_PART + (part.end - part.begin) / used * spare;
    part.scale = part.height / (part.end - part.begin);
    y += part.height + GAP;
  }
  const partOf = (address) => {
    let part = parts[0];
    for (const candidate of parts) if (candidate.begin <= address) part = candidate;
    return part;
  };
  const toY = (a) => {
    const part = partOf(a);
    return part.y + (Math.min(Math.max(a, part.begin), part.end) - part.begin) * part.scale;
  };
  const partAt = (y) => {
    let part = parts[0];
    for (const candidate of parts) if (candidate.y <= y) part = candidate;
    return part;
  };
  const toAddress = (y) => { const part = partAt(y); return part.begin + (y - part.y) / part.scale; };
  const bytesPerPixel = (y) => 1 / partAt(y).scale;
  return { parts, toY, toAddress, bytesPerPixel };
}

function drawUsage(tile) {
  const width = usageCanvas.width, height = usageCanvas.height;
  const context = usageCanvas.getContext('2d');
  context.fillStyle = '#111';
  context.fillRect(0, 0, width, height);
  let most = 1, mostPhase = 0;
  for (let p = 0; p < P; ++p) if (heat[tile * P + p] > most) { most = heat[tile * P + p]; mostPhase = p; }
  const scale = Math.max(most, data.peak.bytes);
  context.fillStyle = '#59a14f';
  for (let p = 0; p < P; ++p) {
    const h = heat[tile * P + p] / scale * (height - 4);
    const x0 = Math.floor(p * width / P), x1 = Math.max(x0 + 1, Math.floor((p + 1) * width / P));
    context.fillRect(x0, height - h, x1 - x0, h);
  }
  context.fillStyle = '#ddd';
  context.fillText('live bytes, up to ' + fmt(most) + ' in phase ' + mostPhase + ' (scale: the schedule peak ' +
      fmt(data.peak.bytes) + ')', 6, 12);
  return [most, mostPhase];
}

function drawMap(tile) {
  const width = mapCanvas.width, height = mapCanvas.height;
  const context = mapCanvas.getContext('2d');
  const axis = addressAxis(tile, height - 14);
  current = { tile, axis };
  const X = (p) => p * width / Math.max(1, P);
  const Y = axis.toY;
  context.fillStyle = '#111';
  context.fillRect(0, 0, width, height);
  context.font = '11px sans-serif';
  for (const w of data.windows) {
    context.fillStyle = 'rgba(255,255,255,0.08)';
    context.fillRect(0, Y(w.base), width, Y(w.limit) - Y(w.base));
    context.strokeStyle = 'rgba(255,255,255,0.35)';
    context.strokeRect(0.5, Y(w.base) + 0.5, width - 1, Y(w.limit) - Y(w.base) - 1);
    context.fillStyle = '#bbb';
    context.fillText(w.name + ' ' + hex(w.base) + '..' + hex(w.limit), 4, Y(w.base) + 12);
  }
  let drawn = 0;
  for (const kind of [1, 0, 2]) {
    context.fillStyle = KIND_COLOURS[kind];
    for (let r = tileStart[tile]; r < tileStart[tile + 1]; ++r) {
      if (A.kind[r] !== kind || A.until[r] <= A.from[r]) continue;
      const x0 = X(A.from[r]), x1 = X(A.until[r]);
      const y0 = Y(A.address[r]), y1 = Y(A.address[r] + A.size[r]);
      context.globalAlpha = 0.85;
      context.fillRect(x0, y0, Math.max(1, x1 - x0 - 0.5), Math.max(1, y1 - y0 - 0.5));
      ++drawn;
    }
  }
  context.globalAlpha = 1;
  // The part of each lifetime after its last access, hatched; the worst ones outlined.
  context.strokeStyle = '#e15759';
  for (let r = tileStart[tile]; r < tileStart[tile + 1]; ++r) {
    if (A.until[r] <= A.from[r]) continue;
    const end = A.lastAccess[r] === 0 ? A.from[r] : A.lastAccess[r];
    if (end >= A.until[r]) continue;
    const x0 = X(end), x1 = X(A.until[r]), y0 = Y(A.address[r]), y1 = Y(A.address[r] + A.size[r]);
    context.fillStyle = 'rgba(225,87,89,0.45)';
    context.fillRect(x0, y0, Math.max(1, x1 - x0), Math.max(1, y1 - y0));
    if (worstRows.has(r)) {
      context.lineWidth = 2;
      context.strokeRect(X(A.from[r]), y0, Math.max(2, x1 - X(A.from[r])), Math.max(2, y1 - y0));
    }
  }
  context.lineWidth = 1;
  context.fillStyle = '#ddd';
  for (const part of axis.parts) {
    context.fillText(hex(part.begin), width - 64, part.y + 11);
    context.fillText(hex(part.end), width - 64, Y(part.end) - 2);
    if (part.y > 0) {
      context.fillStyle = '#333';
      context.fillRect(0, part.y - GAP + 3, width, GAP - 6);
      context.fillStyle = '#ddd';
    }
  }
  for (let i = 0; i <= 10; ++i) {
    const p = Math.round(P * i / 10);
    context.fillText(String(p), Math.min(width - 24, X(p) + 2), height - 4);
  }
  return drawn;
}

function allocationAt(event) {
  const box = mapCanvas.getBoundingClientRect();
  const phase = Math.floor((event.clientX - box.left) / box.width * P);
  const y = (event.clientY - box.top) * mapCanvas.height / box.height;
  const pixel = current.axis.bytesPerPixel(y);
  const address = current.axis.toAddress(y);
  let best = -1;
  for (let r = tileStart[current.tile]; r < tileStart[current.tile + 1]; ++r) {
    if (phase < A.from[r] || phase >= A.until[r]) continue;
    if (address + pixel < A.address[r] || address - pixel >= A.address[r] + A.size[r]) continue;
    if (best < 0 || A.size[r] < A.size[best]) best = r;
  }
  return [best, phase];
}

function describe(r) {
  const step = A.step[r] < data.steps.length ? data.steps[A.step[r]] : '';
  const last = A.lastAccess[r] === 0 ? 'never accessed' : 'last accessed in phase ' + (A.lastAccess[r] - 1);
  return data.names[A.name[r]] + '\ntensor ' + A.tensor[r] + ', ' + KIND_NAMES[A.kind[r]] + ', ' + fmt(A.size[r]) +
      ' bytes at ' + hex(A.address[r]) + '..' + hex(A.address[r] + A.size[r]) + '\nholds its bytes in phases ' +
      A.from[r] + '..' + (A.until[r] - 1) + ', ' + last + (step ? '\nmade by step: ' + step : '');
}

mapCanvas.addEventListener('mousemove', (event) => {
  const [r, phase] = allocationAt(event);
  if (r < 0) { showTooltip(event, 'tile ' + current.tile + ', ' + phaseName(phase) + ': free'); return; }
  showTooltip(event, describe(r));
});
mapCanvas.addEventListener('mouseleave', hideTooltip);

const tileInput = document.getElementById('tile-input');
tileInput.max = String(Math.max(0, T - 1));
tileInput.addEventListener('change', () => selectTile(Number(tileInput.value)));

function selectTile(tile) {
  if (!(tile >= 0 && tile < T)) return;
  tileInput.value = String(tile);
  const [most, mostPhase] = drawUsage(tile);
  const drawn = drawMap(tile);
  document.getElementById('tile-title').textContent = 'Tile ' + tile + ': SRAM over time (phases across, addresses down)';
  document.getElementById('tile-summary').textContent = (tileStart[tile + 1] - tileStart[tile]) +
      ' allocations; at most ' + fmt(most) + ' bytes live, in ' + phaseName(mostPhase);
  status.dataset.tile = String(tile);
  status.dataset.tileAllocations = String(drawn);
}

function table(id, headers, rows, tileOf) {
  const element = document.getElementById(id);
  const head = '<thead><tr>' + headers.map(([h, n]) => '<th' + (n ? ' class="n"' : '') + '>' + h + '</th>').join('') +
      '</tr></thead>';
  element.innerHTML = head + '<tbody></tbody>';
  const body = element.tBodies[0];
  rows.forEach((row, i) => {
    const tr = body.insertRow();
    row.forEach((cell, k) => {
      const td = tr.insertCell();
      td.textContent = cell;
      if (headers[k][1]) td.className = 'n';
    });
    tr.addEventListener('click', () => { selectTile(tileOf(i)); document.getElementById('tile-title').scrollIntoView(); });
  });
}

function fillTables() {
  table('largest', [['tensor', 1], ['name', 0], ['bytes', 1], ['allocations', 1], ['first on tile', 1]],
      data.largest.map((e) => [e.tensor, e.name, fmt(e.bytes), e.allocations, e.tile]), (i) => data.largest[i].tile);
  table('fullest', [['tile', 1], ['peak bytes', 1], ['of SRAM', 1], ['in phase', 1]],
      data.fullest.map((e) => [e.tile, fmt(e.bytes), (100 * e.bytes / data.sramBytes).toFixed(1) + ' %', e.phase]),
      (i) => data.fullest[i].tile);
  table('worst-held', [['tile', 1], ['allocation', 0], ['bytes', 1], ['holds', 0], ['last access', 1],
      ['phases after', 1], ['byte-phases', 1], ['tile peak saving', 1]],
      data.worstHeld.map((e) => [e.tile, e.name, fmt(e.bytes), e.from + '..' + (e.until - 1),
        e.lastAccess === null ? 'never' : e.lastAccess, e.phasesAfter, fmt(e.bytePhases), fmt(e.tilePeakSaving)]),
      (i) => data.worstHeld[i].tile);
}

function summarise() {
  document.getElementById('title').textContent = data.title;
  document.title = data.title;
  document.getElementById('summary').textContent = T + ' tiles, ' + P + ' phases, ' + A.address.length +
      ' allocations. Peak: ' + fmt(data.peak.bytes) + ' bytes (' + kib(data.peak.bytes) + ') live on tile ' +
      data.peak.tile + ' in ' + phaseName(data.peak.phase) + '.';
  document.getElementById('held-summary').textContent = 'Over all allocations, ' + fmt(data.heldBytePhases) +
      ' byte-phases are held after the last access. Ending every allocation at its last access would make the peak ' +
      fmt(data.peakIfEnded.bytes) + ' bytes (tile ' + data.peakIfEnded.tile + ', phase ' + data.peakIfEnded.phase +
      '), saving ' + fmt(data.peakSavingBytes) + ' bytes. The worst offenders, by bytes × phases held:';
}

function fitCanvases() {
  const width = Math.max(600, Math.min(1600, document.body.clientWidth));
  for (const canvas of [heatCanvas, usageCanvas, mapCanvas]) canvas.width = width;
}

fitCanvases();
summarise();
legend();
drawHeat();
mark('heat');
selectTile(Math.min(Math.max(0, T - 1), data.initialTile));
mark('tile');
fillTables();
mark('tables');
status.dataset.timings = timings.join(', ');
status.dataset.loadMs = String(Math.round(performance.now() - started));
// Since navigation started: reading and parsing the page as well as drawing it.
status.dataset.pageMs = String(Math.round(performance.now()));
status.textContent = errors.length ? status.textContent : 'drawn in ' + status.dataset.loadMs + ' ms';
