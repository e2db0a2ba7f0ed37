// A tiny game for the sample package: a paddle catches falling stars.
const canvas = document.getElementById("c");
const ctx = canvas.getContext("2d");
const score = document.getElementById("score");
let x = canvas.width / 2, points = 0;
const stars = [];
canvas.addEventListener("mousemove", (e) => { x = e.offsetX; });
function frame() {
  if (Math.random() < 0.04) stars.push({ x: Math.random() * canvas.width, y: 0, v: 2 + Math.random() * 3 });
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#5468ff";
  ctx.fillRect(x - 40, canvas.height - 16, 80, 10);
  ctx.fillStyle = "#ffd54a";
  for (let i = stars.length - 1; i >= 0; i--) {
    const s = stars[i];
    s.y += s.v;
    ctx.beginPath();
    ctx.arc(s.x, s.y, 6, 0, Math.PI * 2);
    ctx.fill();
    if (s.y > canvas.height - 16 && Math.abs(s.x - x) < 44) { stars.splice(i, 1); score.textContent = ++points; }
    else if (s.y > canvas.height) stars.splice(i, 1);
  }
  requestAnimationFrame(frame);
}
frame();
