"use strict";
// The page over the rows of table.js: a table of every file drawn a screen
// at a time (however many files), sorted by a click on a column's head,
// filtered by a path's text and by ranges of measures; plots over the rows
// that pass; and the 3D view of the row a click chooses, its part of the
// views loaded with a <script> (which file:// allows, where fetch does not).
(function () {
  var data = window.cascadeData;

  function problem(text) {
    var p = document.getElementById("summary");
    p.textContent = text;
    p.className = "problem";
  }

  if (!data.done) {
    problem("The page's data did not load: keep the folder " + decodeURIComponent(data.folder) +
            "/ beside the page.");
    return;
  }

  // The columns: file, group (with --group-by), start time, then the
  // measures in their order, each a key as --json names it.
  var rows = data.rows, n = rows.length;
  var names = data.names || {};
  var measureValues = data.columns.map(function () {
    var v = new Float64Array(n);
    v.fill(NaN);
    return v;
  });
  var paths = new Array(n), groups = new Array(n), starts = new Float64Array(n), parts = new Int32Array(n);
  var partFirst = [];
  for (var r = 0; r < n; ++r) {
    var row = rows[r];
    paths[r] = row[0];
    groups[r] = row[1];
    starts[r] = row[2];
    var m = row[3];
    for (var k = 0; k < m.length; k += 2) measureValues[m[k]][r] = m[k + 1];
    parts[r] = row[5];
    if (partFirst[row[5]] === undefined) partFirst[row[5]] = r;
  }

  function typeLabel(type) {
    return names[String(type)] || "type " + type;
  }

  var measureLabels = {
    "records": "records", "variances.0": "variance 1 (\u00c5\u00b2)", "variances.1": "variance 2 (\u00c5\u00b2)",
    "variances.2": "variance 3 (\u00c5\u00b2)", "linearity": "linearity", "planarity": "planarity"
  };
  function label(key) {
    if (key === "file") return "file";
    if (key === "group") return "group";
    if (key === "start_time") return "start time";
    if (measureLabels[key]) return measureLabels[key];
    var parts = key.split(".");
    if (parts[0] === "types") return typeLabel(parts[1]) + " " + parts[2];
    return key;
  }

  var columns = [{key: "file", text: true, value: function (i) { return paths[i]; }}];
  if (data.grouped) columns.push({key: "group", text: true, value: function (i) { return groups[i]; }});
  columns.push({key: "start_time", value: function (i) { return starts[i]; }, values: starts});
  data.order.forEach(function (c) {
    var values = measureValues[c];
    columns.push({key: data.columns[c], value: function (i) { return values[i]; }, values: values});
  });
  var byKey = {};
  columns.forEach(function (c) { byKey[c.key] = c; });
  var numeric = columns.filter(function (c) { return !c.text; });

  function format(v) {
    if (v === null || v === undefined || (typeof v === "number" && isNaN(v))) return "";
    if (typeof v !== "number") return v;
    if (Number.isInteger(v)) return String(v);
    return Number(v.toPrecision(6)).toString();
  }

  // --- The rows shown: filtered, then sorted. ---
  var shown = new Int32Array(n);
  for (r = 0; r < n; ++r) shown[r] = r;
  var shownCount = n;
  var sortKey = null, sortDown = false;
  var textFilter = "";
  var ranges = [];  // {key, min, max}

  // Numbers before texts: groups that read as numbers by their value.
  function groupCompare(a, b) {
    if (a === b) return 0;
    if (a === null) return 1;
    if (b === null) return -1;
    var na = Number(a), nb = Number(b);
    var an = a.trim() !== "" && isFinite(na), bn = b.trim() !== "" && isFinite(nb);
    if (an && bn && na !== nb) return na < nb ? -1 : 1;
    if (an !== bn) return an ? -1 : 1;
    return a < b ? -1 : 1;
  }

  function sortShown() {
    var list = Array.prototype.slice.call(shown.subarray(0, shownCount));
    if (sortKey !== null) {
      var c = byKey[sortKey], sign = sortDown ? -1 : 1;
      var compare;
      if (c.key === "file") {
        compare = function (a, b) { return paths[a] === paths[b] ? 0 : paths[a] < paths[b] ? -sign : sign; };
      } else if (c.key === "group") {
        compare = function (a, b) {
          var d = groupCompare(groups[a], groups[b]);
          return groups[a] === null || groups[b] === null ? d : sign * d;
        };
      } else {
        var v = c.values;
        // Rows without the measure last, either way; ties in the files' order.
        compare = function (a, b) {
          var x = v[a], y = v[b];
          if (isNaN(x) || isNaN(y)) return isNaN(x) === isNaN(y) ? 0 : isNaN(x) ? 1 : -1;
          return x === y ? 0 : x < y ? -sign : sign;
        };
      }
      list.sort(function (a, b) { return compare(a, b) || a - b; });
    } else {
      list.sort(function (a, b) { return a - b; });
    }
    for (var k = 0; k < list.length; ++k) shown[k] = list[k];
  }

  function passes(i) {
    if (textFilter !== "" && paths[i].indexOf(textFilter) < 0) return false;
    for (var k = 0; k < ranges.length; ++k) {
      var q = ranges[k], v = byKey[q.key].value(i);
      if (q.min === null && q.max === null) continue;
      if (typeof v !== "number" || isNaN(v)) return false;
      if (q.min !== null && v < q.min) return false;
      if (q.max !== null && v > q.max) return false;
    }
    return true;
  }

  function filterRows() {
    shownCount = 0;
    for (var i = 0; i < n; ++i) {
      if (passes(i)) shown[shownCount++] = i;
    }
    sortShown();
    document.getElementById("shown").textContent =
        shownCount === n ? n + (n === 1 ? " file" : " files") : shownCount + " of " + n + " files";
    drawRows(true);
    schedulePlots();
  }

  // --- The table, a screen of rows at a time. ---
  var scroller = document.getElementById("table-scroll");
  var body = document.getElementById("rows");
  var rowHeight = 24;
  var chosen = null;

  function headCells() {
    var head = document.getElementById("head");
    columns.forEach(function (c) {
      var th = document.createElement("th");
      th.dataset.key = c.key;
      th.textContent = label(c.key);
      th.title = c.key;
      th.addEventListener("click", function () {
        if (sortKey === c.key) {
          sortDown = !sortDown;
        } else {
          sortKey = c.key;
          sortDown = false;
        }
        head.querySelectorAll("th").forEach(function (h) { h.className = ""; });
        th.className = sortDown ? "descending" : "ascending";
        sortShown();
        drawRows(true);
      });
      head.appendChild(th);
    });
  }

  function spacer(height) {
    var tr = document.createElement("tr");
    tr.className = "spacer";
    var td = document.createElement("td");
    td.colSpan = columns.length;
    td.style.height = height + "px";
    tr.appendChild(td);
    return tr;
  }

  var drawnFirst = -1, drawnLast = -1;
  function drawRows(force) {
    var top = scroller.scrollTop, view = scroller.clientHeight || 600;
    var first = Math.max(0, Math.floor(top / rowHeight) - 10);
    var last = Math.min(shownCount, Math.ceil((top + view) / rowHeight) + 10);
    if (!force && first === drawnFirst && last === drawnLast) return;
    drawnFirst = first;
    drawnLast = last;
    var fragment = document.createDocumentFragment();
    fragment.appendChild(spacer(first * rowHeight));
    for (var k = first; k < last; ++k) {
      var i = shown[k];
      var tr = document.createElement("tr");
      tr.dataset.path = paths[i];
      tr.dataset.row = String(i);
      if (i === chosen) tr.className = "chosen";
      for (var c = 0; c < columns.length; ++c) {
        var td = document.createElement("td");
        if (columns[c].text) td.className = columns[c].key;
        var text = format(columns[c].value(i));
        td.textContent = text;
        if (c === 0) td.title = text;
        tr.appendChild(td);
      }
      fragment.appendChild(tr);
    }
    fragment.appendChild(spacer((shownCount - last) * rowHeight));
    body.textContent = "";
    body.appendChild(fragment);
  }

  // --- The filters. ---
  function number(text) {
    if (text.trim() === "") return null;
    var v = Number(text);
    return isNaN(v) ? null : v;
  }

  function addRange() {
    var q = {key: numeric.length > 1 ? numeric[1].key : numeric[0].key, min: null, max: null};
    ranges.push(q);
    var span = document.createElement("span");
    span.className = "range";
    var low = document.createElement("input"), high = document.createElement("input");
    var select = measureSelect(q.key);
    low.type = high.type = "number";
    low.step = high.step = "any";
    low.placeholder = "min";
    high.placeholder = "max";
    var remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "\u00d7";
    remove.title = "Remove this range";
    var changed = function () {
      q.key = select.value;
      q.min = number(low.value);
      q.max = number(high.value);
      filterRows();
    };
    select.addEventListener("change", changed);
    low.addEventListener("input", changed);
    high.addEventListener("input", changed);
    remove.addEventListener("click", function () {
      ranges.splice(ranges.indexOf(q), 1);
      span.remove();
      filterRows();
    });
    span.appendChild(select);
    span.appendChild(low);
    span.appendChild(document.createTextNode("to"));
    span.appendChild(high);
    span.appendChild(remove);
    document.getElementById("ranges").appendChild(span);
  }

  function measureSelect(chosenKey, into) {
    var select = into || document.createElement("select");
    numeric.forEach(function (c) {
      var option = document.createElement("option");
      option.value = c.key;
      option.textContent = label(c.key);
      if (c.key === chosenKey) option.selected = true;
      select.appendChild(option);
    });
    return select;
  }

  // --- The plots, over the rows shown. ---
  var plotTimer = null;
  function schedulePlots() {
    if (plotTimer !== null) clearTimeout(plotTimer);
    plotTimer = setTimeout(function () {
      plotTimer = null;
      drawPlots();
    }, 120);
  }

  // Sizes up to 10 a point each; beyond, 5 logarithmic bins a decade, each
  // counted per unit size at the geometric mean of its sizes (as the
  // Python package's plot draws them).
  function sizePoints(histogram) {
    var sizes = Object.keys(histogram).map(Number).sort(function (a, b) { return a - b; });
    var xs = [], ys = [];
    var exact = 10, step = Math.pow(10, 1 / 5);
    var large = sizes.filter(function (s) { return s > exact; });
    sizes.forEach(function (s) {
      if (s <= exact) { xs.push(s); ys.push(histogram[s]); }
    });
    if (large.length) {
      var top = Math.ceil(Math.log(large[large.length - 1] / exact) / Math.log(step)) + 1;
      var edges = [];
      for (var k = 0; k <= top; ++k) {
        var e = Math.ceil(exact * Math.pow(step, k) + 1e-9);
        if (edges.indexOf(e) < 0) edges.push(e);
      }
      edges.sort(function (a, b) { return a - b; });
      edges[0] = exact + 1;
      for (var b = 0; b + 1 < edges.length; ++b) {
        var low = edges[b], high = edges[b + 1], sum = 0, any = false;
        for (var j = 0; j < large.length; ++j) {
          if (large[j] >= low && large[j] < high) { sum += histogram[large[j]]; any = true; }
        }
        if (any) { xs.push(Math.sqrt(low * (high - 1))); ys.push(sum / (high - low)); }
      }
    }
    return [xs, ys];
  }

  var plotLayout = {margin: {l: 56, r: 12, t: 8, b: 44}, showlegend: true, legend: {orientation: "h", y: -0.2}};
  var plotConfig = {displaylogo: false, responsive: true};

  function drawSizes() {
    var byType = {};
    for (var k = 0; k < shownCount; ++k) {
      var s = rows[shown[k]][4];
      for (var j = 0; j < s.length; j += 3) {
        if (s[j + 1] <= 0) continue;
        var h = byType[s[j]] || (byType[s[j]] = {});
        h[s[j + 1]] = (h[s[j + 1]] || 0) + s[j + 2];
      }
    }
    var traces = Object.keys(byType).map(Number).sort(function (a, b) { return a - b; }).map(function (t) {
      var p = sizePoints(byType[t]);
      return {x: p[0], y: p[1], name: typeLabel(t), type: "scatter", mode: "markers",
              marker: {color: cascadeTypeColor(t)}, meta: t};
    });
    Plotly.react("plot-sizes", traces, Object.assign({}, plotLayout, {
      xaxis: {type: "log", title: "cluster size (defects)"},
      yaxis: {type: "log", title: "clusters per unit size"}}), plotConfig);
  }

  function drawGroups() {
    var key = document.getElementById("box-measure").value;
    var c = byKey[key], byGroup = {}, order = [];
    for (var k = 0; k < shownCount; ++k) {
      var i = shown[k], v = c.value(i);
      if (isNaN(v)) continue;
      var g = data.grouped ? (groups[i] === null ? "(none)" : groups[i]) : "all";
      if (!byGroup[g]) { byGroup[g] = []; order.push(g); }
      byGroup[g].push(v);
    }
    order.sort(function (a, b) { return groupCompare(a === "(none)" ? null : a, b === "(none)" ? null : b); });
    var traces = order.map(function (g) {
      return {y: byGroup[g], name: g, type: "box", boxpoints: byGroup[g].length <= 2000 ? "outliers" : false};
    });
    Plotly.react("plot-groups", traces, Object.assign({}, plotLayout, {
      showlegend: false, yaxis: {title: label(key)}, xaxis: {title: data.grouped ? "group" : "", type: "category"}}),
      plotConfig);
  }

  function drawScatter() {
    var kx = document.getElementById("scatter-x").value, ky = document.getElementById("scatter-y").value;
    var cx = byKey[kx], cy = byKey[ky], xs = [], ys = [], ids = [], text = [];
    for (var k = 0; k < shownCount; ++k) {
      var i = shown[k], x = cx.value(i), y = cy.value(i);
      if (isNaN(x) || isNaN(y)) continue;
      xs.push(x);
      ys.push(y);
      ids.push(i);
      text.push(paths[i]);
    }
    Plotly.react("plot-scatter", [{x: xs, y: ys, customdata: ids, text: text, type: "scattergl", mode: "markers",
                                   marker: {size: 5, opacity: 0.7}, hovertemplate: "%{text}<extra></extra>"}],
                 Object.assign({}, plotLayout, {showlegend: false, xaxis: {title: label(kx)},
                                                yaxis: {title: label(ky)}}), plotConfig);
  }

  var plotsReady = typeof Plotly !== "undefined";
  function drawPlots() {
    if (!plotsReady) return;
    drawSizes();
    drawGroups();
    drawScatter();
  }

  // --- The view of the row chosen. ---
  var viewElement = document.getElementById("cascade-view");
  var caption = document.getElementById("view-caption");
  var waiting = {};

  function loadPart(part, then) {
    if (data.loadedViews[part]) return then();
    if (waiting[part]) return waiting[part].push(then);
    waiting[part] = [then];
    var script = document.createElement("script");
    script.src = data.folder + "/views-" + part + ".js";
    script.onload = function () {
      var calls = waiting[part];
      delete waiting[part];
      calls.forEach(function (f) { f(); });
    };
    script.onerror = function () {
      delete waiting[part];
      caption.textContent = "The views' file " + script.src + " did not load.";
    };
    document.head.appendChild(script);
  }

  function choose(i) {
    chosen = i;
    body.querySelectorAll("tr[data-path]").forEach(function (tr) {
      tr.className = Number(tr.dataset.row) === i ? "chosen" : "";
    });
    caption.textContent = "Loading " + paths[i] + "\u2026";
    loadPart(parts[i], function () {
      if (chosen !== i) return;
      var view = data.loadedViews[parts[i]][i - partFirst[parts[i]]];
      // The file's own names (those given, else those it notes), then the page's.
      view.names = Object.assign({}, names, view.names);
      cascadeView(viewElement, view);
      var drawn = view.points.length / 5;
      caption.textContent = paths[i] + ": " + view.records + (view.records === 1 ? " record" : " records") +
          (drawn < view.records ? ", the first " + drawn + " drawn" : "") + "; box " + view.box.join(" \u00d7 ") +
          " steps of " + view.unit.map(format).join(", ") + " \u00c5. Drag to turn, scroll to zoom.";
    });
  }

  // --- Start. ---
  headCells();
  measureSelect("records", document.getElementById("box-measure"));
  measureSelect(numeric.length > 1 ? numeric[1].key : numeric[0].key, document.getElementById("scatter-x"));
  measureSelect(byKey["linearity"] ? "linearity" : numeric[0].key, document.getElementById("scatter-y"));
  ["box-measure", "scatter-x", "scatter-y"].forEach(function (id) {
    document.getElementById(id).addEventListener("change", drawPlots);
  });
  document.getElementById("add-range").addEventListener("click", addRange);
  document.getElementById("text-filter").addEventListener("input", function (e) {
    textFilter = e.target.value;
    filterRows();
  });
  scroller.addEventListener("scroll", function () { drawRows(false); });
  window.addEventListener("resize", function () { drawRows(true); });
  body.addEventListener("click", function (e) {
    var tr = e.target.closest("tr[data-path]");
    if (tr) choose(Number(tr.dataset.row));
  });
  var summary = document.getElementById("summary");
  summary.textContent = n + (n === 1 ? " file" : " files") + (data.grouped ? ", grouped" : "") +
      ". Click a column's head to sort, a row to draw its cascade.";
  document.getElementById("versions").textContent = "Drawn with three.js r" +
      (typeof THREE !== "undefined" ? THREE.REVISION : "?") + " and plotly.js " +
      (plotsReady ? Plotly.version : "(not loaded)") + ", copied from Debian's libjs-three and python3-plotly.";
  filterRows();
  if (plotsReady) {
    drawPlots();
    document.getElementById("plot-scatter").on("plotly_click", function (e) {
      if (e.points && e.points.length) choose(e.points[0].customdata);
    });
  }

  window.cascadeReport = {
    files: n,
    rows: function () {
      var out = [];
      for (var k = 0; k < shownCount; ++k) out.push(paths[shown[k]]);
      return out;
    },
    choose: choose
  };
})();
