// The game's framing built by hand, so that tests control every byte a player sends.

export const PROTOCOL_1_21_1 = 767;

// VarInt: 7 bits per byte, least significant group first, 0x80 on all but the last.
export function varInt(value) {
  let v = value >>> 0;
  const out = [];
  while (v >= 0x80) {
    out.push((v & 0x7f) | 0x80);
    v >>>= 7;
  }
  out.push(v);
  return Buffer.from(out);
}

export function mcString(text) {
  const bytes = Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8');
  return Buffer.concat([varInt(bytes.length), bytes]);
}

// A frame: the body's length, then the body. `lengthPrefix` replaces the length bytes,
// for encodings a real client would not choose (a non-minimal VarInt).
export function frame(body, lengthPrefix = varInt(body.length)) {
  return Buffer.concat([lengthPrefix, body]);
}

// A handshake frame. `host` may be a Buffer to carry any bytes; `bodyTail` is appended
// to the body after the next state.
export function handshake({
  protocol = PROTOCOL_1_21_1,
  host,
  port = 25565,
  nextState,
  bodyTail = Buffer.alloc(0),
  lengthPrefix,
}) {
  const portBytes = Buffer.alloc(2);
  portBytes.writeUInt16BE(port);
  const body = Buffer.concat([varInt(0), varInt(protocol), mcString(host), portBytes, varInt(nextState), bodyTail]);
  return frame(body, lengthPrefix);
}

// The login Disconnect packet a proxy sends for `message`: id 0, the JSON text component.
export function loginDisconnect(message) {
  return frame(Buffer.concat([varInt(0), mcString(JSON.stringify({ text: message }))]));
}

const PROXY_V2_SIGNATURE = Buffer.from('0d0a0d0a000d0a515549540a', 'hex');

// The 28-byte PROXY protocol v2 header for a TCP connection from one IPv4 endpoint to
// another, as a proxy writes it to its backend.
export function proxyV2Ipv4(source, destination) {
  const block = Buffer.alloc(12);
  Buffer.from(source.address.split('.').map(Number)).copy(block, 0);
  Buffer.from(destination.address.split('.').map(Number)).copy(block, 4);
  block.writeUInt16BE(source.port, 8);
  block.writeUInt16BE(destination.port, 10);
  return Buffer.concat([PROXY_V2_SIGNATURE, Buffer.from([0x21, 0x11, 0x00, 0x0c]), block]);
}
