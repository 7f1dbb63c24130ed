// status_assets.cpp - the status page's three files: plain HTML, CSS and a
// small script that reads /api/stats, /api/zone and /api/log and draws the
// chart as SVG. Nothing is loaded from anywhere else.
#include "status_page.h"

namespace qvd {

// Three strings compiled into the program make up the status page: this markup, its style sheet
// and its script. The markup holds only headings and empty tables; the script finds them by id and
// fills them from the JSON paths, so an id renamed here must be renamed in the other two strings.
// The script is loaded with defer because it looks up the legend element as soon as it runs, which
// needs the body parsed. Script and style stay in their own files since the reply's
// Content-Security-Policy allows 'self' and would block them inline. The empty data: icon saves
// the browser a request for one.
const char kStatusHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvane-dnsd status</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header>
<h1>quorvane-dnsd</h1>
<p id="summary">loading&hellip;</p>
</header>
<main>
<section id="traffic">
<h2>Queries per second, last 5 minutes <span id="peak"></span></h2>
<svg id="chart" viewBox="0 0 600 160" preserveAspectRatio="none" role="img"
     aria-label="queries per second by result" data-samples="0" data-peak="0"></svg>
<ul id="legend"></ul>
</section>
<section id="counters-box">
<h2>Counters</h2>
<table id="counters"><tbody></tbody></table>
</section>
<section id="queries-box">
<h2>Last queries</h2>
<table id="queries">
<thead><tr><th>time</th><th>client</th><th>name</th><th>type</th><th>result</th><th>latency</th></tr></thead>
<tbody></tbody>
</table>
</section>
<section id="zone-box">
<h2>Zone records</h2>
<table id="zone">
<thead><tr><th>name</th><th>type</th><th>value</th><th>internal (split horizon)</th><th>TTL</th></tr></thead>
<tbody></tbody>
</table>
</section>
<section id="upstreams-box">
<h2>Upstreams</h2>
<table id="upstreams">
<thead><tr><th>address</th><th>port</th><th>state</th></tr></thead>
<tbody></tbody>
</table>
</section>
<section id="transfers-box">
<h2>Transfers and secondaries</h2>
<p id="transfers"></p>
<table id="secondaries">
<thead><tr><th>secondary</th><th>port</th></tr></thead>
<tbody></tbody>
</table>
</section>
</main>
</body>
</html>
)html";

// The classes num, split and r-* appear nowhere in the markup: the script puts them on the cells
// it builds, the last as "r-" plus the query's result, so a result without a rule here keeps the
// normal text colour. The four r- colours repeat those in the script's SERIES, and both must
// change together for table and chart to agree. Columns are at least 460px wide: two need 460 + 14
// + 460 = 934px inside the padding, and below that the sections stack. The legend's swatches are
// empty spans, which take their width and height only as inline-block.
const char kStatusCss[] = R"css(body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d232b; background: #f4f6f8; }
header { background: #1d3557; color: #fff; padding: 10px 20px; }
header h1 { margin: 0; font-size: 20px; }
header p { margin: 2px 0 0; opacity: .85; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 14px; padding: 14px; }
section { background: #fff; border-radius: 6px; padding: 10px 14px; box-shadow: 0 1px 2px rgba(0,0,0,.08); overflow: auto; }
#traffic { grid-column: 1 / -1; }
h2 { font-size: 15px; margin: 2px 0 8px; }
#peak { font-weight: 400; color: #52606d; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 2px 8px 2px 0; border-bottom: 1px solid #e4e7eb; white-space: nowrap; }
th { font-weight: 600; color: #52606d; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
#chart { width: 100%; height: 180px; background: #fbfcfd; border: 1px solid #e4e7eb; }
#legend { list-style: none; padding: 0; margin: 6px 0 0; display: flex; gap: 16px; }
#legend span { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
.split { color: #9c4221; font-weight: 600; }
.r-local { color: #2b8a3e; } .r-forwarded { color: #1c7ed6; } .r-nxdomain { color: #e67700; } .r-servfail { color: #c92a2a; }
)css";

// The first tick only fills last, so the chart starts with the second reading. Each sample is the
// plain difference of two readings, not divided by the time between them; after a failed read the
// next one covers the longer gap. Math.max(0, ...) keeps a restarted server's smaller counters
// from drawing below the axis. In drawChart the newest sample sits at x = 600 and, with 300 held,
// the oldest at 0; with a peak of 50, a value of 25 lands at y = 155 - 72.5 = 82.5. The peak
// starts at 1 so an idle chart never divides by zero. Cells are set through textContent, so a
// queried name cannot become markup.
const char kStatusJs[] = R"js("use strict";
// The status page: every second the counters are read again, and the
// difference with the last reading is one sample of the chart.
const WINDOW = 300;
const SERIES = [
  { key: "local", color: "#2b8a3e", of: c => c.queries_local },
  { key: "forwarded", color: "#1c7ed6", of: c => c.queries_forwarded },
  { key: "nxdomain", color: "#e67700", of: c => c.nxdomain },
  { key: "servfail", color: "#c92a2a", of: c => c.failures },
];
const samples = [];
let last = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function fillRows(id, rows) {
  const body = document.querySelector("#" + id + " tbody");
  const fresh = document.createElement("tbody");
  for (const cells of rows) {
    const tr = document.createElement("tr");
    for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
    fresh.appendChild(tr);
  }
  body.replaceWith(fresh);
}

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

function drawChart() {
  const svg = document.getElementById("chart");
  const ns = "http://www.w3.org/2000/svg";
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  let peak = 1;
  for (const s of samples) for (const k of SERIES) peak = Math.max(peak, s[k.key]);
  const x = i => 600 - (samples.length - 1 - i) * (600 / (WINDOW - 1));
  const y = v => 155 - v / peak * 145;
  for (const k of SERIES) {
    const line = document.createElementNS(ns, "polyline");
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", k.color);
    line.setAttribute("stroke-width", "1.5");
    line.setAttribute("data-series", k.key);
    line.setAttribute("points", samples.map((s, i) => x(i).toFixed(1) + "," + y(s[k.key]).toFixed(1)).join(" "));
    svg.appendChild(line);
  }
  document.getElementById("peak").textContent = "(scale: " + peak.toFixed(0) + "/s)";
  svg.dataset.samples = String(samples.length);
  let busiest = 0;
  for (const s of samples) for (const k of SERIES) busiest = Math.max(busiest, s[k.key]);
  svg.dataset.peak = String(busiest);
}

function showCounters(c) {
  const rows = [
    ["queries", c.queries_total], ["from the zone", c.queries_local], ["NXDOMAIN", c.nxdomain],
    ["forwarded (upstream and cache)", c.queries_forwarded], ["cache hits", c.cache_hits],
    ["failures", c.failures], ["cache entries", c.cache_entries],
    ["TCP connections", c.tcp_connections], ["zone records", c.zone_records],
    ["serial", c.zone_serial], ["uptime (s)", c.uptime_seconds],
  ];
  fillRows("counters", rows.map(([k, v]) => [k, el("td", v, "num")]));
  document.getElementById("summary").textContent =
    "version " + c.version + " \u00b7 " + (c.running ? "serving" : "stopped") +
    " \u00b7 serial " + c.zone_serial + " \u00b7 up " + c.uptime_seconds + " s";
}

async function tick() {
  try {
    const stats = await getJson("/api/stats");
    const c = stats.counters;
    if (last !== null) {
      const s = {};
      for (const k of SERIES) s[k.key] = Math.max(0, k.of(c) - k.of(last));
      samples.push(s);
      if (samples.length > WINDOW) samples.shift();
      drawChart();
    }
    last = c;
    showCounters(c);
    fillRows("upstreams", stats.upstreams.map(u => [u.address, u.port, u.state]));
    fillRows("secondaries", stats.secondaries.map(s => [s.address, s.port]));
    document.getElementById("transfers").textContent =
      c.transfers_in_progress + " transfer(s) in progress, " + c.notify_pending + " NOTIFY target(s) pending";
    const log = await getJson("/api/log");
    fillRows("queries", log.slice(-25).reverse().map(q => [
      q.time, q.client, q.name, q.type, el("td", q.result, "r-" + q.result),
      q.latency_us !== undefined ? q.latency_us + " \u00b5s" : "\u2013",
    ]));
  } catch (e) {
    document.getElementById("summary").textContent = "cannot read the server: " + e.message;
  }
}

async function loadZone() {
  try {
    const zone = await getJson("/api/zone");
    fillRows("zone", zone.map(r => [
      r.name, r.type, r.value,
      r.internal !== undefined ? el("td", r.internal, "split") : "", el("td", r.ttl, "num"),
    ]));
  } catch (e) {
    document.getElementById("summary").textContent = "cannot read the zone: " + e.message;
  }
}

const legend = document.getElementById("legend");
for (const k of SERIES) {
  const li = el("li");
  const swatch = el("span");
  swatch.style.background = k.color;
  li.appendChild(swatch);
  li.appendChild(document.createTextNode(k.key));
  legend.appendChild(li);
}
loadZone();
tick();
setInterval(tick, 1000);
setInterval(loadZone, 10000);
)js";

}  // namespace qvd
