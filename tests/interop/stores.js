// In-memory stores of one reference party, and the JSON form of a bundle.
'use strict';

const signal = require('@signalapp/libsignal-client');

const key = (address) => `${address.name()}.${address.deviceId()}`;
const hex = (buffer) => Buffer.from(buffer).toString('hex');
const bytes = (text) => Buffer.from(text, 'hex');

class Sessions extends signal.SessionStore {
  constructor() { super(); this.records = new Map(); }
  async saveSession(address, record) { this.records.set(key(address), record.serialize()); }
  async getSession(address) {
    const found = this.records.get(key(address));
    return found ? signal.SessionRecord.deserialize(found) : null;
  }
  async getExistingSessions(addresses) {
    return addresses.map((a) => this.records.get(key(a))).filter(Boolean)
      .map((r) => signal.SessionRecord.deserialize(r));
  }
}

// Trust on first use.
class Identities extends signal.IdentityKeyStore {
  constructor(identity, registrationId) {
    super();
    this.identity = identity;
    this.registrationId = registrationId;
    this.known = new Map();
  }
  async getIdentityKey() { return this.identity; }
  async getLocalRegistrationId() { return this.registrationId; }
  async saveIdentity(address, identityKey) {
    const previous = this.known.get(key(address));
    this.known.set(key(address), identityKey.serialize());
    return previous && !previous.equals(identityKey.serialize())
      ? signal.IdentityChange.ReplacedExisting : signal.IdentityChange.NewOrUnchanged;
  }
  async isTrustedIdentity(address, identityKey) {
    const known = this.known.get(key(address));
    return !known || known.equals(identityKey.serialize());
  }
  async getIdentity(address) {
    const known = this.known.get(key(address));
    return known ? signal.PublicKey.deserialize(known) : null;
  }
}

class PreKeys extends signal.PreKeyStore {
  constructor() { super(); this.records = new Map(); }
  async savePreKey(id, record) { this.records.set(id, record.serialize()); }
  async getPreKey(id) {
    const found = this.records.get(id);
    if (!found) throw new Error(`no pre-key ${id}`);
    return signal.PreKeyRecord.deserialize(found);
  }
  async removePreKey(id) { this.records.delete(id); }
}

class SignedPreKeys extends signal.SignedPreKeyStore {
  constructor() { super(); this.records = new Map(); }
  async saveSignedPreKey(id, record) { this.records.set(id, record.serialize()); }
  async getSignedPreKey(id) {
    const found = this.records.get(id);
    if (!found) throw new Error(`no signed pre-key ${id}`);
    return signal.SignedPreKeyRecord.deserialize(found);
  }
}

class KyberPreKeys extends signal.KyberPreKeyStore {
  constructor() { super(); this.records = new Map(); }
  async saveKyberPreKey(id, record) { this.records.set(id, record.serialize()); }
  async getKyberPreKey(id) {
    const found = this.records.get(id);
    if (!found) throw new Error(`no Kyber pre-key ${id}`);
    return signal.KyberPreKeyRecord.deserialize(found);
  }
  async markKyberPreKeyUsed(id) { this.records.delete(id); }
}

// One local user of the reference implementation with its five stores.
class Party {
  constructor(identity, registrationId) {
    this.identity = identity;
    this.sessions = new Sessions();
    this.identities = new Identities(identity, registrationId);
    this.preKeys = new PreKeys();
    this.signedPreKeys = new SignedPreKeys();
    this.kyberPreKeys = new KyberPreKeys();
  }

  // A bundle without Kyber pre-key: a new one-time pre-key under preKeyId and
  // the signed pre-key under signedPreKeyId (made on first use). Private keys
  // may be given (fixtures); otherwise they are random.
  makeBundle(preKeyId, signedPreKeyId, fixed = {}) {
    const preKey = fixed.preKey || signal.PrivateKey.generate();
    this.preKeys.records.set(preKeyId, signal.PreKeyRecord.new(preKeyId, preKey.getPublicKey(), preKey).serialize());
    if (!this.signedPreKeys.records.has(signedPreKeyId)) {
      const signedKey = fixed.signedPreKey || signal.PrivateKey.generate();
      const signature = this.identity.sign(signedKey.getPublicKey().serialize());
      const record = signal.SignedPreKeyRecord.new(signedPreKeyId, fixed.timestamp || Date.now(),
        signedKey.getPublicKey(), signedKey, signature);
      this.signedPreKeys.records.set(signedPreKeyId, record.serialize());
    }
    const signed = signal.SignedPreKeyRecord.deserialize(this.signedPreKeys.records.get(signedPreKeyId));
    return signal.PreKeyBundle.new(this.identities.registrationId, 1, preKeyId, preKey.getPublicKey(),
      signedPreKeyId, signed.publicKey(), signed.signature(), this.identity.getPublicKey());
  }

  processBundle(bundle, address) {
    return signal.processPreKeyBundle(bundle, address, this.sessions, this.identities);
  }

  encrypt(plaintext, address) {
    return signal.signalEncrypt(plaintext, address, this.sessions, this.identities);
  }

  decrypt(type, message, address) {
    if (type === signal.CiphertextMessageType.PreKey) {
      return signal.signalDecryptPreKey(signal.PreKeySignalMessage.deserialize(message), address, this.sessions,
        this.identities, this.preKeys, this.signedPreKeys, this.kyberPreKeys);
    }
    if (type === signal.CiphertextMessageType.Whisper) {
      return signal.signalDecrypt(signal.SignalMessage.deserialize(message), address, this.sessions,
        this.identities);
    }
    throw new Error(`unknown message type ${type}`);
  }
}

function bundleToJson(bundle) {
  return {
    registrationId: bundle.registrationId(),
    deviceId: bundle.deviceId(),
    preKeyId: bundle.preKeyId(),
    preKeyPublic: hex(bundle.preKeyPublic().serialize()),
    signedPreKeyId: bundle.signedPreKeyId(),
    signedPreKeyPublic: hex(bundle.signedPreKeyPublic().serialize()),
    signedPreKeySignature: hex(bundle.signedPreKeySignature()),
    identityKey: hex(bundle.identityKey().serialize()),
  };
}

function bundleFromJson(json) {
  return signal.PreKeyBundle.new(json.registrationId, json.deviceId, json.preKeyId,
    signal.PublicKey.deserialize(bytes(json.preKeyPublic)), json.signedPreKeyId,
    signal.PublicKey.deserialize(bytes(json.signedPreKeyPublic)), bytes(json.signedPreKeySignature),
    signal.PublicKey.deserialize(bytes(json.identityKey)));
}

module.exports = { Party, bundleToJson, bundleFromJson };
