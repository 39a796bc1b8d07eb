// UDP ASSOCIATE through the `socks` package, as a Node.js program uses it.
//
//   node udp_associate.js PROXY_HOST PROXY_PORT DEST_HOST DEST_PORT PAYLOAD...
//
// Sends each payload to DEST through the relay and waits for its answer.
// Prints one JSON array: for each answer the relay address from the reply,
// the address the answer came from, and the parsed frame.
'use strict';

const dgram = require('dgram');
const { SocksClient } = require('socks');

const LIMIT_MS = 10000;

// Nothing here may wait forever.
setTimeout(() => {
  console.error('udp_associate.js: gave up');
  process.exit(2);
}, 3 * LIMIT_MS).unref();

function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function main() {
  const [proxyHost, proxyPort, destHost, destPort, ...payloads] = process.argv.slice(2);
  const v6 = proxyHost.includes(':');
  const udp = dgram.createSocket(v6 ? 'udp6' : 'udp4');
  await withTimeout(new Promise((resolve) => udp.bind(0, v6 ? '::1' : '127.0.0.1', resolve)), 'bind');

  const client = new SocksClient({
    proxy: { host: proxyHost, port: Number(proxyPort), type: 5 },
    command: 'associate',
    destination: { host: v6 ? '::' : '0.0.0.0', port: udp.address().port },
    timeout: LIMIT_MS,
  });
  const established = withTimeout(new Promise((resolve, reject) => {
    client.once('established', resolve);
    client.once('error', reject);
  }), 'the association');
  client.connect();
  const { socket: control, remoteHost: relay } = await established;

  const results = [];
  for (const payload of payloads) {
    const answer = withTimeout(
      new Promise((resolve) => udp.once('message', (msg, rinfo) => resolve({ msg, rinfo }))), 'answer');
    const frame = SocksClient.createUDPFrame({
      remoteHost: { host: destHost, port: Number(destPort) },
      data: Buffer.from(payload),
    });
    udp.send(frame, relay.port, relay.host);
    const { msg, rinfo } = await answer;
    const parsed = SocksClient.parseUDPFrame(msg);
    results.push({
      relay: { host: relay.host, port: relay.port },
      from: { host: rinfo.address, port: rinfo.port },
      frameNumber: parsed.frameNumber,
      remoteHost: parsed.remoteHost,
      data: parsed.data.toString(),
    });
  }
  control.destroy();
  udp.close();
  process.stdout.write(JSON.stringify(results) + '\n');
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
