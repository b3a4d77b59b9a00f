// 3-D view of a task's cloud on a report page served by the status server. Needs three.js
// (served by the same program as /static/three.min.js).
(function () {
  "use strict";
  var section = document.getElementById("view3d");
  var canvas = document.getElementById("view3d-canvas");
  var info = document.getElementById("view3d-info");
  if (!section || !canvas) return;
  function say(t) { if (info) info.textContent = t; }
  if (typeof THREE === "undefined") { say("three.js did not load."); return; }

  function heat(t, out, i) {
    t = Math.max(0, Math.min(1, t));
    out[i] = Math.min(1, Math.max(0, 1.8 * t - 0.4));
    out[i + 1] = Math.min(1, Math.max(0, (t < 0.5 ? 2 * t : 2 - 2 * t) * 1.1));
    out[i + 2] = Math.min(1, Math.max(0, 1.2 - 2 * t));
  }

  function ordinal(n) {
    var t = n % 100, u = n % 10;
    return n + (t >= 11 && t <= 13 ? "th" : u === 1 ? "st" : u === 2 ? "nd" : u === 3 ? "rd" : "th");
  }

  var dir = decodeURIComponent(section.getAttribute("data-task") || "");
  fetch("/api/cloud?dir=" + encodeURIComponent(dir), { cache: "no-store" })
    .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
    .then(draw)
    .catch(function (e) { say("Cloud not available: " + e.message); section.setAttribute("data-state", "error"); });

  function draw(j) {
    var p = j.p, n = p.length / 3;
    if (!n) { say("This task has no cloud to show."); section.setAttribute("data-state", "empty"); return; }
    var x0 = Infinity, x1 = -Infinity, h0 = Infinity, h1 = -Infinity, z0 = Infinity, z1 = -Infinity, i;
    for (i = 0; i < p.length; i += 3) {
      if (p[i] < x0) x0 = p[i]; if (p[i] > x1) x1 = p[i];
      if (p[i + 1] < h0) h0 = p[i + 1]; if (p[i + 1] > h1) h1 = p[i + 1];
      if (p[i + 2] < z0) z0 = p[i + 2]; if (p[i + 2] > z1) z1 = p[i + 2];
    }
    var cx = (x0 + x1) / 2, ch = (h0 + h1) / 2, cz = (z0 + z1) / 2;
    var pos = new Float32Array(p.length), col = new Float32Array(p.length), inLayer = 0;
    var lo = j.layer ? j.layer.height_lo : null, hi = j.layer ? j.layer.height_hi : null;
    for (i = 0; i < p.length; i += 3) {
      pos[i] = p[i + 2] - cz;      // travel along the screen's x
      pos[i + 1] = p[i + 1] - ch;  // height up
      pos[i + 2] = p[i] - cx;      // across
      if (lo !== null && p[i + 1] >= lo && p[i + 1] <= hi) {
        col[i] = col[i + 1] = col[i + 2] = 1; inLayer++;
      } else {
        heat((p[i + 1] - h0) / Math.max(1, h1 - h0), col, i);
      }
    }
    var geom = new THREE.BufferGeometry();
    geom.setAttribute ? geom.setAttribute("position", new THREE.BufferAttribute(pos, 3))
                      : geom.addAttribute("position", new THREE.BufferAttribute(pos, 3));
    geom.setAttribute ? geom.setAttribute("color", new THREE.BufferAttribute(col, 3))
                      : geom.addAttribute("color", new THREE.BufferAttribute(col, 3));
    var span = Math.max(x1 - x0, h1 - h0, z1 - z0, 1);
    var mat = new THREE.PointsMaterial({ size: Math.max(2, span / 400), vertexColors: THREE.VertexColors });
    var scene = new THREE.Scene();
    scene.background = new THREE.Color(0x10161d);
    scene.add(new THREE.Points(geom, mat));
    var grid = new THREE.GridHelper(span * 1.2, 12, 0x4a5868, 0x2a3440);
    grid.position.y = h0 - ch;
    scene.add(grid);

    var renderer = new THREE.WebGLRenderer({ canvas: canvas, antialias: true, preserveDrawingBuffer: true });
    renderer.setPixelRatio(1);
    renderer.setSize(canvas.width, canvas.height, false);
    var camera = new THREE.PerspectiveCamera(45, canvas.width / canvas.height, span / 1000, span * 20);
    var home = { theta: -0.9, phi: 1.0, r: span * 1.5 }, view = { theta: home.theta, phi: home.phi, r: home.r };
    function render() {
      camera.position.set(view.r * Math.sin(view.phi) * Math.cos(view.theta), view.r * Math.cos(view.phi),
                          view.r * Math.sin(view.phi) * Math.sin(view.theta));
      camera.lookAt(0, 0, 0);
      renderer.render(scene, camera);
    }
    var drag = null;
    canvas.addEventListener("mousedown", function (e) { drag = { x: e.clientX, y: e.clientY }; });
    window.addEventListener("mouseup", function () { drag = null; });
    window.addEventListener("mousemove", function (e) {
      if (!drag) return;
      view.theta += (e.clientX - drag.x) * 0.01;
      view.phi = Math.max(0.05, Math.min(Math.PI - 0.05, view.phi - (e.clientY - drag.y) * 0.01));
      drag = { x: e.clientX, y: e.clientY };
      render();
    });
    canvas.addEventListener("wheel", function (e) {
      e.preventDefault();
      view.r = Math.max(span * 0.1, Math.min(span * 10, view.r * (e.deltaY > 0 ? 1.1 : 0.9)));
      render();
    }, { passive: false });
    canvas.addEventListener("dblclick", function () { view.theta = home.theta; view.phi = home.phi; view.r = home.r; render(); });
    render();

    // What was drawn, for whoever checks the page without looking at it.
    var gl = renderer.getContext(), px = new Uint8Array(canvas.width * canvas.height * 4), lit = 0;
    gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
    for (i = 0; i < px.length; i += 4) if (px[i] > 60 || px[i + 1] > 60 || px[i + 2] > 60) lit++;
    section.setAttribute("data-points", String(n));
    section.setAttribute("data-lit-pixels", String(lit));
    section.setAttribute("data-state", "drawn");
    say(n.toLocaleString("en-US") + " of " + j.total.toLocaleString("en-US") + " points" +
        (j.stride > 1 ? " (every " + ordinal(j.stride) + " point)" : "") +
        (j.layer ? " · counted layer " + Math.round(lo) + "–" + Math.round(hi) + " mm: " + inLayer.toLocaleString("en-US") + " points" : ""));
  }
})();
