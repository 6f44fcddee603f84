"use strict";
// The 3D view of one cascade: each record a sphere at its site, its volume
// as its defects (at least one's), coloured by its type, in the box drawn,
// in Angstrom. `data`: {box: [steps x3], unit: [Angstrom per step x3],
// records, names: {type: name}, points: [x, y, z, type, size, ...]}.
// Drawn with WebGL through three.js, or projected on a 2D canvas where
// WebGL is not to be had; either way element.dataset.points is the number
// of markers drawn once they are.

var cascadeTypeColors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                         "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];

function cascadeTypeColor(type) {
  var n = cascadeTypeColors.length;
  return cascadeTypeColors[(((type - 1) % n) + n) % n];
}

function cascadeTypeLabel(type, names) {
  var name = names && names[String(type)];
  return name ? name + " (type " + type + ")" : "type " + type;
}

// The records by type: {type: [index, ...]}, types in their order.
function cascadeViewTypes(points) {
  var byType = {}, types = [];
  for (var i = 0; i * 5 < points.length; ++i) {
    var t = points[5 * i + 3];
    if (!byType[t]) { byType[t] = []; types.push(t); }
    byType[t].push(i);
  }
  types.sort(function (a, b) { return a - b; });
  return {byType: byType, types: types};
}

function cascadeViewLegend(element, data, grouped) {
  var legend = document.createElement("div");
  legend.className = "view-legend";
  grouped.types.forEach(function (t) {
    var line = document.createElement("div");
    var swatch = document.createElement("span");
    swatch.style.background = cascadeTypeColor(t);
    line.appendChild(swatch);
    var n = grouped.byType[t].length;
    line.appendChild(document.createTextNode(cascadeTypeLabel(t, data.names) + ": " + n +
                                             (n === 1 ? " record" : " records")));
    legend.appendChild(line);
  });
  element.appendChild(legend);
}

// What the view first looks at: the records' bounding box (in Angstrom),
// its centre and its diagonal, at least a few lone defects across.
function cascadeViewFrame(points, u, side, r0) {
  var low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  for (var i = 0; i * 5 < points.length; ++i) {
    for (var a = 0; a < 3; ++a) {
      var x = points[5 * i + a] * u[a];
      if (x < low[a]) low[a] = x;
      if (x > high[a]) high[a] = x;
    }
  }
  if (!(low[0] <= high[0])) {
    low = [0, 0, 0];
    high = side.slice();
  }
  var centre = [(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2];
  var d = Math.sqrt(Math.pow(high[0] - low[0], 2) + Math.pow(high[1] - low[1], 2) + Math.pow(high[2] - low[2], 2));
  return {centre: centre, diagonal: Math.max(d, 12 * r0)};
}

function cascadeView(element, data) {
  if (element.cascadeViewStop) element.cascadeViewStop();
  element.textContent = "";
  delete element.dataset.points;
  var u = data.unit, box = data.box, points = data.points;
  var side = [box[0] * u[0], box[1] * u[1], box[2] * u[2]];
  // A lone defect's radius: a little under half the smallest step.
  var r0 = 0.45 * Math.min(u[0], u[1], u[2]);
  var grouped = cascadeViewTypes(points);
  var count = points.length / 5;
  var radius = function (i) { return r0 * Math.cbrt(Math.max(points[5 * i + 4], 1)); };
  var frame = cascadeViewFrame(points, u, side, r0);
  var drawn = typeof THREE !== "undefined" && cascadeViewWebGL(element, data, grouped, side, frame, radius);
  if (!drawn) cascadeView2D(element, data, grouped, side, frame, radius);
  cascadeViewLegend(element, data, grouped);
  element.dataset.points = String(count);
}

// Whether WebGL is to be had, asked once (three.js logs an error where it
// cannot have a context); the context asked with goes at once.
var cascadeWebGL = null;
function cascadeWebGLAvailable() {
  if (cascadeWebGL === null) {
    var gl = window.WebGLRenderingContext && document.createElement("canvas").getContext("webgl");
    cascadeWebGL = !!gl;
    var lose = gl && gl.getExtension("WEBGL_lose_context");
    if (lose) lose.loseContext();
  }
  return cascadeWebGL;
}

function cascadeViewWebGL(element, data, grouped, side, frame, radius) {
  // One renderer an element, kept from view to view: a page holds few
  // WebGL contexts at once.
  var renderer = element.cascadeRenderer;
  if (!renderer) {
    if (!cascadeWebGLAvailable()) return false;
    try {
      renderer = new THREE.WebGLRenderer({antialias: true});
    } catch (e) {
      return false;
    }
    element.cascadeRenderer = renderer;
  }
  var width = element.clientWidth || 400, height = element.clientHeight || 300;
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  renderer.setSize(width, height);
  renderer.setClearColor(0xfbfbfc);
  element.appendChild(renderer.domElement);
  var scene = new THREE.Scene();
  var c = frame.centre, diagonal = frame.diagonal;
  var whole = Math.sqrt(side[0] * side[0] + side[1] * side[1] + side[2] * side[2]) || 1;
  var camera = new THREE.PerspectiveCamera(40, width / height, diagonal / 1000, (diagonal + whole) * 10);
  camera.up.set(0, 0, 1);
  camera.position.set(c[0] + 1.1 * diagonal, c[1] - 0.9 * diagonal, c[2] + 0.7 * diagonal);
  scene.add(new THREE.AmbientLight(0xffffff, 0.55));
  var light = new THREE.DirectionalLight(0xffffff, 0.6);
  light.position.set(1, -0.6, 1.4);
  scene.add(light);
  var edges = new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.BoxBufferGeometry(side[0], side[1], side[2])),
                                     new THREE.LineBasicMaterial({color: 0x6b7280}));
  edges.position.set(side[0] / 2, side[1] / 2, side[2] / 2);
  scene.add(edges);
  var points = data.points, u = data.unit, count = points.length / 5;
  // Fewer faces a sphere as the records grow, so that a large cascade
  // still turns smoothly.
  var detail = count > 20000 ? 0 : count > 2000 ? 1 : 2;
  var sphere = new THREE.IcosahedronBufferGeometry(1, detail);
  var matrix = new THREE.Matrix4();
  grouped.types.forEach(function (t) {
    var list = grouped.byType[t];
    // A geometry each: three.js r111 draws only one of the meshes that share one.
    var mesh = new THREE.InstancedMesh(sphere.clone(), new THREE.MeshLambertMaterial({color: cascadeTypeColor(t)}),
                                       list.length);
    for (var k = 0; k < list.length; ++k) {
      var i = list[k], r = radius(i);
      matrix.makeScale(r, r, r);
      matrix.setPosition(points[5 * i] * u[0], points[5 * i + 1] * u[1], points[5 * i + 2] * u[2]);
      mesh.setMatrixAt(k, matrix);
    }
    mesh.instanceMatrix.needsUpdate = true;
    // Culled by the one sphere's bounds at the origin otherwise.
    mesh.frustumCulled = false;
    scene.add(mesh);
  });
  var controls = new THREE.OrbitControls(camera, renderer.domElement);
  controls.target.set(c[0], c[1], c[2]);
  var render = function () { renderer.render(scene, camera); };
  controls.addEventListener("change", render);
  controls.update();
  var resized = function () {
    var w = element.clientWidth || width, h = element.clientHeight || height;
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    renderer.setSize(w, h);
    render();
  };
  window.addEventListener("resize", resized);
  element.cascadeViewStop = function () {
    window.removeEventListener("resize", resized);
    controls.dispose();
    scene.traverse(function (o) {
      if (o.geometry) o.geometry.dispose();
      if (o.material) o.material.dispose();
    });
    renderer.renderLists.dispose();
    element.cascadeViewStop = null;
  };
  render();
  return true;
}

// Without WebGL: the spheres as discs, projected and drawn back to front;
// a drag turns the cascade about its box's centre.
function cascadeView2D(element, data, grouped, side, frame, radius) {
  var canvas = document.createElement("canvas");
  var width = element.clientWidth || 400, height = element.clientHeight || 300;
  canvas.width = width;
  canvas.height = height;
  element.appendChild(canvas);
  var context = canvas.getContext("2d");
  var points = data.points, u = data.unit, count = points.length / 5;
  var centre = frame.centre, diagonal = frame.diagonal;
  var yaw = -0.7, pitch = 0.5;
  var depth = new Float64Array(count), order = new Uint32Array(count);
  var project = function (x, y, z) {
    var dx = x - centre[0], dy = y - centre[1], dz = z - centre[2];
    var cx = Math.cos(yaw), sx = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
    var a = cx * dx - sx * dy, b = sx * dx + cx * dy;
    return [a, cp * dz - sp * b, sp * dz + cp * b];
  };
  var draw = function () {
    var scale = 0.8 * Math.min(width, height) / diagonal;
    context.fillStyle = "#fbfbfc";
    context.fillRect(0, 0, width, height);
    context.strokeStyle = "#6b7280";
    context.beginPath();
    for (var e = 0; e < 12; ++e) {
      var axis = e >> 2, other = [(axis + 1) % 3, (axis + 2) % 3];
      var from = [0, 0, 0];
      from[other[0]] = e & 1 ? side[other[0]] : 0;
      from[other[1]] = e & 2 ? side[other[1]] : 0;
      var to = from.slice();
      to[axis] = side[axis];
      var p = project(from[0], from[1], from[2]), q = project(to[0], to[1], to[2]);
      context.moveTo(width / 2 + scale * p[0], height / 2 - scale * p[1]);
      context.lineTo(width / 2 + scale * q[0], height / 2 - scale * q[1]);
    }
    context.stroke();
    var i;
    for (i = 0; i < count; ++i) {
      depth[i] = project(points[5 * i] * u[0], points[5 * i + 1] * u[1], points[5 * i + 2] * u[2])[2];
      order[i] = i;
    }
    order.sort(function (a, b) { return depth[b] - depth[a]; });
    for (var k = 0; k < count; ++k) {
      i = order[k];
      var s = project(points[5 * i] * u[0], points[5 * i + 1] * u[1], points[5 * i + 2] * u[2]);
      context.fillStyle = cascadeTypeColor(points[5 * i + 3]);
      context.beginPath();
      context.arc(width / 2 + scale * s[0], height / 2 - scale * s[1], Math.max(1, scale * radius(i)), 0, 2 * Math.PI);
      context.fill();
    }
  };
  var dragging = null;
  canvas.addEventListener("pointerdown", function (e) { dragging = [e.clientX, e.clientY]; });
  window.addEventListener("pointerup", function () { dragging = null; });
  canvas.addEventListener("pointermove", function (e) {
    if (!dragging) return;
    yaw += (e.clientX - dragging[0]) * 0.01;
    pitch += (e.clientY - dragging[1]) * 0.01;
    dragging = [e.clientX, e.clientY];
    draw();
  });
  element.cascadeViewStop = function () { element.cascadeViewStop = null; };
  draw();
}
