/*
 * Verifies how devices are named and how they prove who they are. A device ID is derived from an
 * Ed25519 public key, and the same key signs the controller identity, the relay registration and
 * the dial request, each bound to a session or challenge. Most tests build one good value and then
 * change a single part of it, so a refusal can be traced to that part. Two fixed keys serve
 * throughout: kKey usually signs and kOtherKey usually stands for the receiver or target.
 */
#include "protocol/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "protocol/device_id.h"
#include "protocol/ssh_wire.h"

namespace tovix::protocol {
namespace {

// The seed repeats one byte 32 times, so keys, IDs and signatures are the same on each run and
// distinct fill values give distinct devices.
crypto::Ed25519PrivateKey KeyFromSeed(std::uint8_t fill) {
  const crypto::Bytes seed(32, fill);
  return crypto::Ed25519FromSeed(seed).value();
}

const crypto::Ed25519PrivateKey kKey = KeyFromSeed(7);
const crypto::Ed25519PrivateKey kOtherKey = KeyFromSeed(8);

std::string IDOf(const crypto::Ed25519PrivateKey& key) {
  return DeviceID(crypto::Ed25519PublicOf(key));
}

TEST(DeviceIDTest, CanonicalForm) {
  const std::string id = IDOf(kKey);
  ASSERT_EQ(id.size(), kDeviceIDLength);
  EXPECT_TRUE(id.starts_with("t1-"));
  EXPECT_EQ(id.find_first_not_of("t1-abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // The digest of the SSH blob, in lower-case base32.
  const crypto::Bytes blob = SshPublicKeyBlob(crypto::Ed25519PublicOf(kKey));
  // The blob holds two length-prefixed strings: 4 + 11 bytes for the type name "ssh-ed25519" and 4
  // + 32 bytes for the key, 51 in total.
  EXPECT_EQ(blob.size(), 4u + 11 + 4 + 32);
  EXPECT_EQ(ParseID(id).value(), id);
}

TEST(DeviceIDTest, ParseID) {
  const std::string id = IDOf(kKey);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Typed or pasted IDs may be in upper case and have white space around them; the parser returns
  // the canonical lower-case form.
  EXPECT_EQ(ParseID("  " + upper + "\t\n").value(), id);

  // The last character carries one bit of the digest and 4 unused bits, so only "a" and
  // "q" can end a canonical ID; setting its lowest bit makes an unused bit non-zero.
  std::string noncanonical = id;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  const std::size_t value = alphabet.find(noncanonical.back());
  // For "a", value 0 becomes 1 and the character "b"; for "q", value 16 becomes 17 and "r".
  // Accepting these would give one digest several spellings, and comparing IDs as strings would no
  // longer be enough.
  noncanonical.back() = alphabet[value | 1];
  ASSERT_NE(noncanonical, id);

  // A valid body has 52 characters: 51 carry 5 bits each and the last carries one, which makes 256
  // bits. White space is tolerated around an ID but not inside it.
  const std::string bad[] = {
      noncanonical,
      id.substr(0, 54),                        // 51-character body
      id + "a",                                // 53-character body
      "t2-" + id.substr(3),                    // another prefix
      "t1" + id.substr(3),                     // no dash
      id.substr(0, 10) + "1" + id.substr(11),  // "1" is not in the alphabet
      id.substr(0, 10) + " " + id.substr(11),
      id + "=",
      "",
      "t1-",
      "t1-" + std::string(52, '\xff'),
  };
  for (const std::string& text : bad) {
    tovix::Result<std::string> parsed = ParseID(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), "设备 ID 格式不正确");
  }
}

TEST(DeviceIDTest, HostKeyCallback) {
  const std::string id = IDOf(kKey);
  // The returned check is bound to this ID and later judges the raw key blob that a host presents.
  const HostKeyCheck check = HostKeyCallback(id);
  const crypto::Bytes blob = SshPublicKeyBlob(crypto::Ed25519PublicOf(kKey));
  EXPECT_TRUE(check(blob));

  // The bad blobs keep as much of the right key as possible: one adds a byte, one puts the key
  // under another type name, and one holds only 31 of its 32 bytes. The check must therefore cover
  // the exact blob and not just search it for the key.
  crypto::Bytes trailing = blob;
  trailing.push_back(0);
  crypto::Bytes wrong_type;
  AppendSshString(wrong_type, "ssh-rsa");
  AppendSshString(wrong_type, crypto::ByteView(crypto::Ed25519PublicOf(kKey)));
  crypto::Bytes short_key;
  AppendSshString(short_key, kSshEd25519);
  AppendSshString(short_key, crypto::ByteView(crypto::Ed25519PublicOf(kKey)).first(31));
  const crypto::Bytes bad[] = {
      SshPublicKeyBlob(crypto::Ed25519PublicOf(kOtherKey)), trailing,        wrong_type, short_key,
      crypto::Bytes(blob.begin(), blob.end() - 1),          crypto::Bytes{},
  };
  for (const crypto::Bytes& candidate : bad) {
    tovix::Result<void> result = check(candidate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "设备 ID 和主机公钥不相符");
  }
}

TEST(DeviceNameTest, Rule) {
  // The limit counts UTF-8 bytes, not characters: 42 characters of 3 bytes plus "ab" make 128
  // bytes but only 44 characters. One more letter is too many.
  const std::string chinese_128 = [] {
    std::string name;
    for (int i = 0; i < 42; ++i) name += "中";
    return name + "ab";
  }();
  ASSERT_EQ(chinese_128.size(), 128u);
  struct Case {
    std::string name;
    bool valid;
  };
  // Surrounding spaces are allowed, but a name made only of white space is not, and U+3000 counts
  // as white space. Control characters, invisible format characters, line or paragraph separators
  // and invalid UTF-8 are refused wherever they occur. The NUL case passes its length explicitly,
  // since a plain literal would end before the NUL.
  const Case cases[] = {
      {"办公室电脑", true},
      {" padded ", true},
      {chinese_128, true},
      {chinese_128 + "c", false},
      {std::string(129, 'a'), false},
      {"", false},
      {"   ", false},
      {"\u3000", false},
      {"zero\u200bwidth", false},
      {"line\u2028sep", false},
      {"para\u2029sep", false},
      {"tab\there", false},
      {"soft\u00adhyphen", false},
      {"bom\ufeff", false},
      {"rtl\u202eoverride", false},
      {"c1\u0085", false},
      {"del\x7f", false},
      {std::string("nul\0", 4), false},
      {"bad\xff", false},
      {"over\xc0\xaflong", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDeviceName(c.name), c.valid) << c.name;
}

const crypto::Bytes kSession = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(ControllerIdentityTest, SignAndVerify) {
  // The receiver's ID is part of the signed message, so a proof made for one device cannot be
  // presented to another.
  const std::string receiver = IDOf(kOtherKey);
  const std::optional<crypto::Bytes> proof =
      SignControllerIdentity(kKey, receiver, "我的笔记本", kSession);
  ASSERT_TRUE(proof);
  const std::optional<ControllerIdentity> identity =
      VerifyControllerIdentity(*proof, receiver, kSession);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, IDOf(kKey));
  EXPECT_EQ(identity->name, "我的笔记本");

  crypto::Bytes extra = *proof;
  extra.push_back(0);
  EXPECT_FALSE(VerifyControllerIdentity(extra, receiver, kSession));
  // A different session, a different receiver and an empty session each make the same proof fail,
  // so it cannot be reused elsewhere.
  EXPECT_FALSE(VerifyControllerIdentity(*proof, receiver, crypto::Bytes{1, 2, 3}));
  EXPECT_FALSE(VerifyControllerIdentity(*proof, IDOf(kKey), kSession));
  EXPECT_FALSE(VerifyControllerIdentity(*proof, receiver, {}));
  crypto::Bytes flipped = *proof;
  // The signature is the last field of the proof, so this flips one of its bits and leaves the
  // name and key intact.
  flipped.back() ^= 1;
  EXPECT_FALSE(VerifyControllerIdentity(flipped, receiver, kSession));
  EXPECT_FALSE(VerifyControllerIdentity(crypto::Bytes(proof->begin(), proof->end() - 1), receiver,
                                        kSession));
}

TEST(ControllerIdentityTest, RefusesMalformedProofs) {
  const std::string receiver = IDOf(kOtherKey);
  // A proof with an invalid name, signed correctly, still fails.
  const std::string bad_name = "tab\tname";
  // SignControllerIdentity refuses such a name, so the proof is assembled by hand in wire order:
  // name, public key, signature. The signature is correct, which leaves the name as the only
  // reason to fail.
  const crypto::Bytes message = ControllerIdentityMessage(receiver, kSession, bad_name);
  const crypto::Ed25519Signature signature = crypto::Ed25519Sign(kKey, message).value();
  crypto::Bytes proof;
  AppendSshString(proof, bad_name);
  AppendSshString(proof, crypto::ByteView(crypto::Ed25519PublicOf(kKey)));
  AppendSshString(proof, crypto::ByteView(signature));
  EXPECT_FALSE(VerifyControllerIdentity(proof, receiver, kSession));

  // Too long: a valid 128-byte name makes a proof of 4+128+4+32+4+64 = 236 bytes; pad
  // beyond 256 is refused before parsing.
  EXPECT_FALSE(VerifyControllerIdentity(crypto::Bytes(257, 0), receiver, kSession));

  // Signing refuses a private key of the wrong length, an invalid name and an empty session by
  // returning no proof.
  EXPECT_FALSE(SignControllerIdentity(crypto::Bytes(32, 1), receiver, "name", kSession));
  EXPECT_FALSE(SignControllerIdentity(kKey, receiver, "", kSession));
  EXPECT_FALSE(SignControllerIdentity(kKey, receiver, "name", {}));
}

TEST(RelayProofTest, RegistrationAndDial) {
  const crypto::Bytes challenge(32, 0x42);
  const std::optional<crypto::Bytes> registration = RegistrationProof(kKey, challenge);
  ASSERT_TRUE(registration);
  // The 96 bytes are the 32-byte public key followed by the 64-byte signature, so the relay can
  // derive the device ID from the proof itself.
  ASSERT_EQ(registration->size(), 96u);
  const crypto::Ed25519PublicKey public_key = crypto::Ed25519PublicOf(kKey);
  EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), registration->begin()));
  // The signed message starts with its own label and a zero byte. The dial message has a different
  // label, so a signature for one purpose does not verify for the other.
  crypto::Bytes message = {'t', 'o', 'v', 'i', 'x', '-', 'h', 'o', 's', 't', '-', 'v', '1', 0};
  message.insert(message.end(), challenge.begin(), challenge.end());
  EXPECT_TRUE(
      crypto::Ed25519Verify(public_key, message, crypto::ByteView(*registration).subspan(32)));

  const std::string target = IDOf(kOtherKey);
  const std::optional<crypto::Bytes> dial = DialProof(kKey, target, challenge);
  ASSERT_TRUE(dial);
  // A dial proof is the bare signature; the public key has to be handed to VerifyDialProof
  // separately.
  ASSERT_EQ(dial->size(), 64u);
  crypto::Bytes dial_message = {'t', 'o', 'v', 'i', 'x', '-', 'd', 'i', 'a', 'l', '-', 'v', '1', 0};
  dial_message.insert(dial_message.end(), target.begin(), target.end());
  // The zero byte marks where the target ends and the challenge begins.
  dial_message.push_back(0);
  dial_message.insert(dial_message.end(), challenge.begin(), challenge.end());
  EXPECT_TRUE(crypto::Ed25519Verify(public_key, dial_message, *dial));

  EXPECT_FALSE(DialProof(kKey, target, crypto::Bytes(31, 0)));
  EXPECT_FALSE(DialProof(crypto::Bytes(63, 0), target, challenge));
  EXPECT_FALSE(RegistrationProof(crypto::Bytes(32, 0), challenge));

  // The relay's checks accept exactly these proofs.
  EXPECT_EQ(VerifyRegistrationProof(*registration, challenge), IDOf(kKey));
  EXPECT_TRUE(VerifyDialProof(public_key, target, challenge, *dial));
  const crypto::Bytes other_challenge(32, 0x43);
  // A fresh challenge invalidates both kinds of proof, which prevents an earlier one from being
  // replayed.
  EXPECT_FALSE(VerifyRegistrationProof(*registration, other_challenge));
  EXPECT_FALSE(VerifyDialProof(public_key, target, other_challenge, *dial));
  EXPECT_FALSE(VerifyDialProof(public_key, IDOf(kOtherKey) + "x", challenge, *dial));
  crypto::Bytes flipped = *registration;
  // Byte 40 lies behind the 32-byte key, so the key stays valid and only the signature is damaged.
  flipped[40] ^= 1;
  EXPECT_FALSE(VerifyRegistrationProof(flipped, challenge));
  EXPECT_FALSE(VerifyRegistrationProof(crypto::ByteView(*registration).first(95), challenge));
  EXPECT_FALSE(VerifyDialProof(crypto::ByteView(public_key).first(31), target, challenge, *dial));
}

TEST(AccessNameTest, RoundTripAndStrictDecoding) {
  const std::string user = AccessUsername("会议室 PC");
  EXPECT_EQ(user, "tovix-access-v1:" + crypto::Base64UrlEncode(crypto::AsBytes("会议室 PC")));
  const AccessName decoded = AccessDeviceName(user);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.name, "会议室 PC");

  const std::string max_name(128, 'n');
  EXPECT_TRUE(AccessDeviceName(AccessUsername(max_name)).ok);
  // The prefix has 16 characters, and 128 bytes are 1024 bits, which take 171 base64 characters of
  // 6 bits without padding.
  EXPECT_EQ(AccessUsername(max_name).size(), 16u + 171);

  struct Case {
    std::string user;
    std::string name;  // the decoded text reported
  };
  // A failed decode reports an empty name, except when the encoding is sound and only the name
  // breaks the rules: "tab\tname" comes back with ok false. Callers must test ok and not whether
  // the name is empty. Three characters carry 18 bits for the 16 of "ab", and the two spare bits
  // must be zero, as in "YWI" but not "YWJ".
  const Case cases[] = {
      {"tovix-access-v1:YWI=", ""},  // padding
      {"tovix-access-v1:YWJ", ""},   // "ab" with non-zero trailing bits
      {"tovix-access-v1:YW+i", ""},  // standard alphabet
      {"tovix-access-v1:", ""},      // empty name
      {"tovix-access-v2:YWI", ""},   // other prefix
      {"admin", ""},
      {"tovix-access-v1:" + std::string(172, 'A'), ""},  // too long for 128 bytes
      {AccessUsername("tab\tname"), "tab\tname"},        // decodes to an invalid name
      {AccessUsername(std::string(129, 'n')), ""},       // 172 characters
  };
  for (const Case& c : cases) {
    const AccessName result = AccessDeviceName(c.user);
    EXPECT_FALSE(result.ok) << c.user;
    EXPECT_EQ(result.name, c.name) << c.user;
  }
  EXPECT_EQ(AccessDeviceName("tovix-access-v1:YWI").name, "ab");
}

}  // namespace
}  // namespace tovix::protocol
