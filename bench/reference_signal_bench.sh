#!/usr/bin/env bash
# Runs the Signal layer's three benchmarks (bench_signal) and the same three
# measures through the reference implementation (@signalapp/libsignal-client,
# installed by tests/interop/setup-reference) on this machine, and prints both
# figures and their ratio (kit / reference; lower is better).
#
#   bench/reference_signal_bench.sh [path/to/bench_signal]
#       default: $VELTRANA_BUILD_DIR/bench/bench_signal, else build/bench/bench_signal
#
# Both sides are wall-clock time per operation on an otherwise idle machine.
# Targets: fingerprint <= 1.0, encrypt+decrypt <= 1.3, session set-up <= 2.5.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-${VELTRANA_BUILD_DIR:-$root/build}/bench/bench_signal}
[[ -x "$bench" ]] || { echo "no benchmark binary at $bench (build the bench_signal target)" >&2; exit 1; }
modules=$("$root/tests/interop/setup-reference") || { echo "the reference implementation is not available" >&2; exit 1; }

kit_json=$(mktemp)
trap 'rm -f "$kit_json"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=2 >"$kit_json" 2>/dev/null

NODE_PATH="$modules" KIT_JSON="$kit_json" REFERENCE_STORES="$root/tests/interop/stores.js" node - <<'JS'
'use strict';
const fs = require('fs');
const signal = require('@signalapp/libsignal-client');
const { Party } = require(process.env.REFERENCE_STORES);

// Mean time per operation in microseconds: warm up, then run for ~2 s.
async function measure(operation) {
  for (let i = 0; i < 20; i++) await operation();
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2000000000n) {
    for (let i = 0; i < 20; i++) await operation();
    runs += 20;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / runs / 1000;
}

async function main() {
  const alice = new Party(signal.PrivateKey.generate(), 1);
  const bob = new Party(signal.PrivateKey.generate(), 2);
  const aliceAddress = signal.ProtocolAddress.new('ALICE', 1);
  const bobAddress = signal.ProtocolAddress.new('BOB', 1);
  const bundle = bob.makeBundle(1, 1);

  const results = {};
  results.SessionSetUpFromBundle = await measure(async () => {
    alice.sessions.records.clear();  // every set-up starts from no session
    await alice.processBundle(bundle, bobAddress);
  });

  await alice.processBundle(bundle, bobAddress);
  const first = await alice.encrypt(Buffer.from('first'), bobAddress);
  await bob.decrypt(first.type(), first.serialize(), aliceAddress);
  const reply = await bob.encrypt(Buffer.from('reply'), aliceAddress);
  await alice.decrypt(reply.type(), reply.serialize(), bobAddress);
  for (const size of [64, 1024]) {
    const plaintext = Buffer.alloc(size, 0x42);
    let aliceSends = true;
    results[`EncryptDecrypt/${size}`] = await measure(async () => {
      const [from, to, toAddress, fromAddress] =
        aliceSends ? [alice, bob, bobAddress, aliceAddress] : [bob, alice, aliceAddress, bobAddress];
      const message = await from.encrypt(plaintext, toAddress);
      await to.decrypt(message.type(), message.serialize(), fromAddress);
      aliceSends = !aliceSends;
    });
  }

  const aliceKey = alice.identity.getPublicKey();
  const bobKey = bob.identity.getPublicKey();
  const aliceId = Buffer.from('3f2504e0-4f89-11d3-9a0c-0305e82c3301');
  const bobId = Buffer.from('9b2a6c1e-0c1d-4bd6-8d2c-6a3c0f1e2d3b');
  results.Fingerprint5200 = await measure(async () => {
    signal.Fingerprint.new(5200, 2, aliceId, aliceKey, bobId, bobKey).displayableFingerprint().toString();
  });

  const kit = {};
  for (const b of JSON.parse(fs.readFileSync(process.env.KIT_JSON, 'utf8')).benchmarks) {
    const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
    kit[b.name] = b.real_time * scale;
  }
  const targets = { SessionSetUpFromBundle: 2.5, 'EncryptDecrypt/64': 1.3, 'EncryptDecrypt/1024': 1.3,
    Fingerprint5200: 1.0 };
  const pad = (text, width) => String(text).padEnd(width);
  console.log(`${pad('measure', 24)}${pad('kit µs', 12)}${pad('reference µs', 15)}${pad('ratio', 8)}target`);
  for (const name of Object.keys(targets)) {
    const ratio = kit[name] / results[name];
    console.log(`${pad(name, 24)}${pad(kit[name].toFixed(1), 12)}${pad(results[name].toFixed(1), 15)}` +
      `${pad(ratio.toFixed(2), 8)}<= ${targets[name].toFixed(1)}${ratio <= targets[name] ? '' : '  (over)'}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
JS
