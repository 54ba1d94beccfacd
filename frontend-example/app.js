// Operator console: one WebSocket to "/ws", commands typed as "name:payload", every incoming text shown.
"use strict";

const logList = document.getElementById("log");
const stateBadge = document.getElementById("state");
const who = document.getElementById("who");
let socket = null;

function show(text, kind) {
  const item = document.createElement("li");
  if (kind) item.className = kind;
  const stamp = document.createElement("time");
  stamp.textContent = new Date().toLocaleTimeString();
  item.append(stamp, document.createTextNode(text));
  logList.prepend(item);
  while (logList.children.length > 500) logList.lastChild.remove();
}

function setState(up) {
  stateBadge.textContent = up ? "connected" : "disconnected";
  stateBadge.className = "state " + (up ? "up" : "down");
}

function send(text, shown) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    show("not connected", "note");
    return;
  }
  socket.send(text);
  show("> " + (shown === undefined ? text : shown), "out");
}

// "authStatusAck:<auth on>,<logged in>,<user>,<admin>"
function noteAuthStatus(text) {
  const fields = text.slice("authStatusAck:".length).split(",");
  if (fields.length < 4) return;
  const [on, authed, user, admin] = fields;
  if (on === "0") who.textContent = "open access";
  else if (authed === "1") who.textContent = "logged in as " + user + (admin === "1" ? " (administrator)" : "");
  else who.textContent = "not logged in";
}

function connect() {
  if (socket) socket.close();
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  socket = new WebSocket(scheme + location.host + "/ws");
  socket.onopen = () => {
    setState(true);
    send("authStatus");
  };
  socket.onclose = () => {
    setState(false);
    show("connection closed", "note");
  };
  socket.onmessage = (event) => {
    const text = typeof event.data === "string" ? event.data : "[binary message]";
    const failed = /Ack:fail|^authRequired:|^permissionDenied:/.test(text);
    show(text, failed ? "fail" : "");
    if (text.startsWith("authStatusAck:")) noteAuthStatus(text);
    if (text.startsWith("loginAck:ok") || text.startsWith("logoutAck:")) send("authStatus");
  };
}

document.getElementById("login-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const user = document.getElementById("user").value;
  const password = document.getElementById("password");
  send("login:" + user + "," + password.value, "login:" + user + ",********");
  password.value = "";
});

document.getElementById("logout").addEventListener("click", () => send("logout"));

const line = document.getElementById("line");
function sendLine() {
  if (line.value === "") return;
  send(line.value);
  line.value = "";
}

line.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey) {
    event.preventDefault();
    sendLine();
  }
});

document.getElementById("command-form").addEventListener("submit", (event) => {
  event.preventDefault();
  sendLine();
});

document.getElementById("reconnect").addEventListener("click", connect);
document.getElementById("clear").addEventListener("click", () => logList.replaceChildren());

connect();
