// The stream cipher: published RC4 vectors, a textbook reference over many keys and lengths,
// and the behaviour callers rely on (fresh keystream per call, symmetric, 256-character keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KX_Crypto.h"

namespace qmx {
namespace {

// Decodes two hex digits at a time, high digit first, so "0102030405" becomes the five bytes 01 02
// 03 04 05. The result is a std::string because that is how the cipher takes its key, and it may
// hold zero bytes or bytes above 0x7F.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  // The bound is written as n + 1 < size rather than n < size - 1 because size is unsigned: an
  // empty string would wrap size - 1 to a huge value. An odd digit at the end is dropped.
  // std::stoi throws if a pair doesn't start with a hex digit, which would fail the test that
  // called it.
  for (size_t n = 0; n + 1 < hex.size(); n += 2) bytes += static_cast<char>(std::stoi(hex.substr(n, 2), nullptr, 16));
  return bytes;
}

// Gives lowercase digits because the result is compared as text with the vectors below, which are
// written in lowercase.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    // The high four bits come first: 0xB2 gives 'b' from 0xB2 >> 4 = 11, then '2' from 0xB2 & 15 =
    // 2.
    s += digits[p[k] >> 4];
    s += digits[p[k] & 15];
  }
  return s;
}

// One window of 16 known bytes somewhere in the keystream of one key. A key has several rows, one
// for each offset, and those rows stand next to each other, which lets the test below run the
// cipher once for the whole group.
struct Vector {
  const char* key;  // hex
  // Counted in bytes from the start of the keystream. A row with an offset above 4096 would need a
  // larger buffer than the 4112 bytes the test enciphers.
  int offset;
  const char* stream;  // 16 keystream bytes at offset, hex
};

// RFC 6229, "Test Vectors for the Stream Cipher RC4".
const Vector kRfc6229[] = {
    // 40-bit key 0x0102030405
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 496, "42b7d0cdd918a8a33dd51781c81f4041"},
    {"0102030405", 512, "6459844432a7da923cfb3eb4980661f6"},
    {"0102030405", 752, "ec10327bde2beefd18f9277680457e22"},
    {"0102030405", 768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
    {"0102030405", 1008, "45129048e6a0ed0b56b490338f078da5"},
    {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
    {"0102030405", 2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"},
    {"0102030405", 2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
    {"0102030405", 3056, "f2e30f9bd102ecbf75aaade9bc35c43c"},
    {"0102030405", 3072, "ec0e11c479dc329dc8da7968fe965681"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    // 56-bit key 0x01020304050607
    {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"01020304050607", 16, "e620f1390d19bd84e2e0fd752031afc1"},
    {"01020304050607", 240, "914f02531c9218810df60f67e338154c"},
    {"01020304050607", 256, "d0fdb583073ce85ab83917740ec011d5"},
    {"01020304050607", 496, "75f81411e871cffa70b90c74c592e454"},
    {"01020304050607", 512, "0bb87202938dad609e87a5a1b079e5e4"},
    {"01020304050607", 752, "c2911246b612e7e7b903dfeda1dad866"},
    {"01020304050607", 768, "32828f91502b6291368de8081de36fc2"},
    {"01020304050607", 1008, "f3b9a7e3b297bf9ad804512f9063eff1"},
    {"01020304050607", 1024, "8ecb67a9ba1f55a5a067e2b026a3676f"},
    {"01020304050607", 1520, "d2aa902bd42d0d7cfd340cd45810529f"},
    {"01020304050607", 1536, "78b272c96e42eab4c60bd914e39d06e3"},
    {"01020304050607", 2032, "f4332fd31a079396ee3cee3f2a4ff049"},
    {"01020304050607", 2048, "05459781d41fda7f30c1be7e1246c623"},
    {"01020304050607", 3056, "adfd3868b8e51485d5e610017e3dd609"},
    {"01020304050607", 3072, "ad26581c0c5be45f4cea01db2f3805d5"},
    {"01020304050607", 4080, "f3172ceffc3b3d997c85ccd5af1a950c"},
    {"01020304050607", 4096, "e74b0b9731227fd37c0ec08a47ddd8b8"},
    // 64-bit key 0x0102030405060708
    {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
    {"0102030405060708", 240, "9636ebc9841926f4f7d1f362bddf6e18"},
    {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
    {"0102030405060708", 496, "73239f1db7f41d80b643c0c52518ec63"},
    {"0102030405060708", 512, "163b319923a6bdb4527c626126703c0f"},
    {"0102030405060708", 752, "49d6c8af0f97144a87df21d91472f966"},
    {"0102030405060708", 768, "44173a103b6616c5d5ad1cee40c863d0"},
    {"0102030405060708", 1008, "273c9c4b27f322e4e716ef53a47de7a4"},
    {"0102030405060708", 1024, "c6d0e7b226259fa9023490b26167ad1d"},
    {"0102030405060708", 1520, "1fe8986713f07c3d9ae1c163ff8cf9d3"},
    {"0102030405060708", 1536, "8369e1a965610be887fbd0c79162aafb"},
    {"0102030405060708", 2032, "0a0127abb44484b9fbef5abcae1b579f"},
    {"0102030405060708", 2048, "c2cdadc6402e8ee866e1f37bdb47e42c"},
    {"0102030405060708", 3056, "26b51ea37df8e1d6f76fc3b66a7429b3"},
    {"0102030405060708", 3072, "bc7683205d4f443dc1f29dda3315c87b"},
    {"0102030405060708", 4080, "d5fa5a3469d29aaaf83d23589db8c85b"},
    {"0102030405060708", 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
    // 80-bit key 0x0102030405060708090a
    {"0102030405060708090a", 0, "ede3b04643e586cc907dc21851709902"},
    {"0102030405060708090a", 16, "03516ba78f413beb223aa5d4d2df6711"},
    {"0102030405060708090a", 240, "3cfd6cb58ee0fdde640176ad0000044d"},
    {"0102030405060708090a", 256, "48532b21fb6079c9114c0ffd9c04a1ad"},
    {"0102030405060708090a", 496, "3e8cea98017109979084b1ef92f99d86"},
    {"0102030405060708090a", 512, "e20fb49bdb337ee48b8d8dc0f4afeffe"},
    {"0102030405060708090a", 752, "5c2521eacd7966f15e056544bea0d315"},
    {"0102030405060708090a", 768, "e067a7031931a246a6c3875d2f678acb"},
    {"0102030405060708090a", 1008, "a64f70af88ae56b6f87581c0e23e6b08"},
    {"0102030405060708090a", 1024, "f449031de312814ec6f319291f4a0516"},
    {"0102030405060708090a", 1520, "bdae85924b3cb1d0a2e33a30c6d79599"},
    {"0102030405060708090a", 1536, "8a0feddbac865a09bcd127fb562ed60a"},
    {"0102030405060708090a", 2032, "b55a0a5b51a12a8be34899c3e047511a"},
    {"0102030405060708090a", 2048, "d9a09cea3ce75fe39698070317a71339"},
    {"0102030405060708090a", 3056, "552225ed1177f44584ac8cfa6c4eb5fc"},
    {"0102030405060708090a", 3072, "7e82cbabfc95381b080998442129c2f8"},
    {"0102030405060708090a", 4080, "1f135ed14ce60a91369d2322bef25e3c"},
    {"0102030405060708090a", 4096, "08b6be45124a43e2eb77953f84dc8553"},
    // 128-bit key 0x0102030405060708090a0b0c0d0e0f10
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 496, "b6d1e6c4a5e4771cad79538df295fb11"},
    {"0102030405060708090a0b0c0d0e0f10", 512, "c68c1d5c559a974123df1dbc52a43b89"},
    {"0102030405060708090a0b0c0d0e0f10", 752, "c5ecf88de897fd57fed301701b82a259"},
    {"0102030405060708090a0b0c0d0e0f10", 768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
    {"0102030405060708090a0b0c0d0e0f10", 1008, "e7a72574f8782ae26aabcf9ebcd66065"},
    {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 2032, "d03d1bc03cd33d70dff9fa5d71963ebd"},
    {"0102030405060708090a0b0c0d0e0f10", 2048, "8a44126411eaa78bd51e8d87a8879bf5"},
    {"0102030405060708090a0b0c0d0e0f10", 3056, "fabeb76028ade2d0e48722e46c4615a3"},
    {"0102030405060708090a0b0c0d0e0f10", 3072, "c05d88abd50357f935a63c59ee537623"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    // 192-bit key 0x0102030405060708090a0b0c0d0e0f101112131415161718
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 0, "0595e57fe5f0bb3c706edac8a4b2db11"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 16, "dfde31344a1af769c74f070aee9e2326"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 240, "b06b9b1e195d13d8f4a7995c4553ac05"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 256, "6bd2378ec341c9a42f37ba79f88a32ff"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 496, "e70bce1df7645adb5d2c4130215c3522"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 512, "9a5730c7fcb4c9af51ffda89c7f1ad22"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 752, "0485055fd4f6f0d963ef5ab9a5476982"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 768, "591fc66bcda10e452b03d4551f6b62ac"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 1008, "2753cc83988afa3e1688a1d3b42c9a02"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 1024, "93610d523d1d3f0062b3c2a3bbc7c7f0"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 1520, "96c248610aadedfeaf8978c03de8205a"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 1536, "0e317b3d1c73b9e9a4688f296d133a19"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 2032, "bdf0e6c3cca5b5b9d533b69c56ada120"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 2048, "88a218b6e2ece1e6246d44c759d19b10"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 3056, "6866397e95c140534f94263421006e40"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 3072, "32cb0a1e9542c6b3b8b398abc3b0f1d5"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 4080, "29a0b8aed54a132324c62e423f54b4c8"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718", 4096, "3cb0f3b5020a98b82af9fe154484a168"},
    // 256-bit key 0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 16, "cfa45c9f7e714b54bdfa80027cb14380"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 240, "114ae344ded71b35f2e60febad727fd8"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 256, "02e1e7056b0f623900496422943e97b6"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 496, "91cb93c787964e10d9527d999c6f936b"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 512, "49b18b42f8e8367cbeb5ef104ba1c7cd"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 752, "87084b3ba700bade955610672745b374"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 768, "e7a7b9e9ec540d5ff43bdb12792d1b35"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1008, "c799b596738f6b018c76c74b1759bd90"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1024, "7fec5bfd9f9b89ce6548309092d7e958"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1520, "40f250b26d1f096a4afd4c340a588815"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1536, "3e34135c79db010200767651cf263073"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 2032, "f656abccf88dd827027b2ce917d464ec"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 2048, "18b62503bfbc077fbabb98f20d98ab34"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 3056, "8aed95ee5b0dcbfbef4eb21d3a3f52f9"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 3072, "625a1ab00ee39a5327346bddb01a9c18"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080, "a13a7c79c7e119b5ab0296ab28c300b9"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096, "f3e4c0a2e02d1d01f7f0a74618af2b48"},
    // 40-bit key 0x833222772a
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 16, "20f060c2f2e5126501d3d4fea10d5fc0"},
    {"833222772a", 240, "faa148e99046181fec6b2085f3b20ed9"},
    {"833222772a", 256, "f0daf5bab3d596839857846f73fbfe5a"},
    {"833222772a", 496, "1c7e2fc4639232fe297584b296996bc8"},
    {"833222772a", 512, "3db9b249406cc8edffac55ccd322ba12"},
    {"833222772a", 752, "e4f9f7e0066154bbd125b745569bc897"},
    {"833222772a", 768, "75d5ef262b44c41a9cf63ae14568e1b9"},
    {"833222772a", 1008, "6da453dbf81e82334a3d8866cb50a1e3"},
    {"833222772a", 1024, "7828d074119cab5c22b294d7a9bfa0bb"},
    {"833222772a", 1520, "adb89cea9a15fbe617295bd04b8ca05c"},
    {"833222772a", 1536, "6251d87fd4aaae9a7e4ad5c217d3f300"},
    {"833222772a", 2032, "e7119bd6dd9b22afe8f89585432881e2"},
    {"833222772a", 2048, "785b60fd7ec4e9fcb6545f350d660fab"},
    {"833222772a", 3056, "afecc037fdb7b0838eb3d70bcd268382"},
    {"833222772a", 3072, "dbc1a7b49d57358cc9fa6d61d73b7cf0"},
    {"833222772a", 4080, "6349d126a37afcba89794f9804914fdc"},
    {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
    // 128-bit key 0xebb46227c6cc8b37641910833222772a
    {"ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
    {"ebb46227c6cc8b37641910833222772a", 16, "c366fdeacf9ca80436be7c358424d20b"},
    {"ebb46227c6cc8b37641910833222772a", 240, "b3394a40aabf75cba42282ef25a0059f"},
    {"ebb46227c6cc8b37641910833222772a", 256, "4847d81da4942dbc249defc48c922b9f"},
    {"ebb46227c6cc8b37641910833222772a", 496, "08128c469f275342adda202b2b58da95"},
    {"ebb46227c6cc8b37641910833222772a", 512, "970dacef40ad98723bac5d6955b81761"},
    {"ebb46227c6cc8b37641910833222772a", 752, "3cb89993b07b0ced93de13d2a11013ac"},
    {"ebb46227c6cc8b37641910833222772a", 768, "ef2d676f1545c2c13dc680a02f4adbfe"},
    {"ebb46227c6cc8b37641910833222772a", 1008, "b60595514f24bc9fe522a6cad7393644"},
    {"ebb46227c6cc8b37641910833222772a", 1024, "b515a8c5011754f59003058bdb81514e"},
    {"ebb46227c6cc8b37641910833222772a", 1520, "3c70047e8cbc038e3b9820db601da495"},
    {"ebb46227c6cc8b37641910833222772a", 1536, "1175da6ee756de46a53e2b075660b770"},
    {"ebb46227c6cc8b37641910833222772a", 2032, "00a542bba02111cc2c65b38ebdba587e"},
    {"ebb46227c6cc8b37641910833222772a", 2048, "5865fdbb5b48064104e830b380f2aede"},
    {"ebb46227c6cc8b37641910833222772a", 3056, "34b21ad2ad44e999db2d7f0863f0d9b6"},
    {"ebb46227c6cc8b37641910833222772a", 3072, "84a9218fc36e8a5f2ccfbeae53a27d25"},
    {"ebb46227c6cc8b37641910833222772a", 4080, "a2221a11b833ccb498a59540f0545f4a"},
    {"ebb46227c6cc8b37641910833222772a", 4096, "5bbeb4787d59e5373fdbea6c6f75c29b"},
    // 256-bit key 0x1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 0, "dd5bcb0018e922d494759d7c395d02d3"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 16, "c8446f8f77abf737685353eb89a1c9eb"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 240, "af3e30f9c095045938151575c3fb9098"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 256, "f8cb6274db99b80b1d2012a98ed48f0e"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 496, "25c3005a1cb85de076259839ab7198ab"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 512, "9dcbc183e8cb994b727b75be3180769c"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 752, "a1d3078dfa9169503ed9d4491dee4eb2"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 768, "8514a5495858096f596e4bcd66b10665"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1008, "5f40d59ec1b03b33738efa60b2255d31"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1024, "3477c7f764a41baceff90bf14f92b7cc"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1520, "ac4e95368d99b9eb78b8da8f81ffa795"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1536, "8c3c13f8c2388bb73f38576e65b7c446"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 2032, "13c4b9c1dfb66579eddd8a280b9f7316"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 2048, "ddd27820550126698efaadc64b64f66e"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 3056, "f08f2e66d28ed143f3a237cf9de73559"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 3072, "9ea36c525531b880ba124334f57b0b70"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 4080, "d5a39e3dfcc50280bac4a6b5aa0dca7d"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 4096, "370b1c1fe655916d97fd0d47ca1d72b8"},
};

// The tests of the keystream, run once for each loop (see TCryptLoop): both must give the
// published vectors, the reference's output and state, and the same stream over pieces.
class CryptLoopTest : public ::testing::TestWithParam<TCryptLoop> {
 protected:
  // The choice of loop is not tied to any cipher object, so setting it here covers every
  // TKX_Crypto and TKX_CryptStream the test body creates afterwards.
  void SetUp() override { SetCryptLoop(GetParam()); }
  // Puts the choice back so that the plain CryptTest cases, and whatever else runs later in this
  // process, are not left on a forced loop. GoogleTest calls TearDown even when an ASSERT has
  // ended the body early.
  void TearDown() override { SetCryptLoop(TCryptLoop::Auto); }
};
// The lambda supplies the suffix of the test names, so a failure shows which loop it came from. It
// tells only two values apart: a further TCryptLoop value added to the list would also be called
// "Words", and GoogleTest does not accept duplicate names, so extend the lambda together with the
// list.
INSTANTIATE_TEST_SUITE_P(Loops, CryptLoopTest, ::testing::Values(TCryptLoop::Bytes, TCryptLoop::Words),
                         [](const auto& info) { return info.param == TCryptLoop::Bytes ? "Bytes" : "Words"; });

// Compares 16-byte windows of one long keystream per key, so bytes deep in the stream are checked
// as well as the first few. The windows at 240 and 256, for example, lie on either side of the
// point where the cipher's 8-bit counter has gone round once.
TEST_P(CryptLoopTest, ReproducesRfc6229Keystreams) {
  // Makes sure that the loop asked for is the one in force. Without this, a setting that did not
  // take effect would let the same loop be tested twice under two names.
  ASSERT_EQ(CryptLoop(), GetParam());
  // Starts empty, which equals no key in the table, so the first row fills the stream before
  // anything is read from it.
  std::string key;
  std::vector<uint8_t> stream;
  for (const Vector& v : kRfc6229) {
    // Recomputes only when the key changes from one row to the next. Rows in a mixed order would
    // still be checked correctly, just with more runs of the cipher.
    if (key != FromHex(v.key)) {
      key = FromHex(v.key);
      // 4112 is the largest offset, 4096, plus the 16 bytes compared there. The buffer has to be
      // zeroed again for each key, since it still holds the keystream of the key before, and the
      // cipher would be XORed onto that.
      stream.assign(4112, 0);  // enciphering zeros yields the keystream itself
      TKX_Crypto().Crypt(stream.data(), static_cast<int32_t>(stream.size()), key);
    }
    // An EXPECT rather than an ASSERT, so one wrong window does not hide the rest: the pattern of
    // failing offsets shows where the stream starts to differ.
    EXPECT_EQ(ToHex(stream.data() + v.offset, 16), v.stream) << "key " << v.key << " offset " << v.offset;
  }
}

// Textbook RC4, byte by byte, to hold the unrolled cipher against.
struct Reference {
  // After Run this holds the permutation as the last byte left it, so tests can compare the state
  // with CryptState as well as the output.
  std::array<uint8_t, 256> s{};
  // XORs the keystream over data in place, starting from a new key schedule on every call. The key
  // must not be empty, since its size is used as a divisor. With a count of 0 data is not touched
  // and may be null, which leaves just the result of the key schedule in s.
  void Run(uint8_t* data, size_t count, const std::string& key) {
    for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
    for (int n = 0, j = 0; n < 256; ++n) {
      // The remainder repeats a short key and cuts off a long one: with "Key", step 3 uses 'K'
      // again, while a 300-character key is read only up to its 256th character. For "Key", step 0
      // gives j = 0 + 0 + 75, so s[0] and s[75] change places.
      j = (j + s[n] + static_cast<uint8_t>(key[n % key.size()])) & 255;
      std::swap(s[n], s[j]);
    }
    for (size_t n = 0, i = 0, j = 0; n < count; ++n) {
      // i moves on before it is used, so the first byte of output works with s[1], not s[0]. The
      // mask takes it from 255 back to 0.
      i = (i + 1) & 255;
      j = (j + s[i]) & 255;
      std::swap(s[i], s[j]);
      // The lookup has to follow the swap, because the swap may have changed the very entry it
      // reads. The index is the sum modulo 256: entries 200 and 100 add up to 300 and select
      // s[44].
      data[n] ^= s[(s[i] + s[j]) & 255];
    }
  }
};

// Runs 14 lengths with 6 random keys and buffers each, 84 cases per loop, and compares both the
// output and the final state with the reference.
TEST_P(CryptLoopTest, MatchesReferenceForAnyKeyLengthAndAlignment) {
  // The fixed seed makes a failing case come back the same on the next run. Adding or removing a
  // draw from rng changes all the cases that follow it.
  std::mt19937 rng(20240611);
  // The lengths sit just below, on and above 8, 16 and 256, where whole words end and the 8-bit
  // counter wraps, so runs with and without leftover bytes both occur.
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 255, 256, 257, 4099, 65536 + 5};
  for (size_t length : lengths) {
    for (int trial = 0; trial < 6; ++trial) {
      // The length is 1 to 300, so never 0, which the cipher would refuse with an exception.
      std::string key(1 + rng() % 300, '\0');  // longer than 256 in some trials; all byte values
      for (char& c : key) c = static_cast<char>(rng());
      // Shifts the start of the buffer by 0 to 7 bytes, so the data can begin at different places
      // within an 8-byte word.
      const size_t misalign = rng() % 8;
      std::vector<uint8_t> ours(length + misalign), theirs(length);
      for (auto& b : theirs) b = static_cast<uint8_t>(rng());
      // For length 0 theirs is empty and its data() may be null, which memcpy does not allow even
      // for a count of 0.
      if (length > 0) std::memcpy(ours.data() + misalign, theirs.data(), length);

      Reference ref;
      ref.Run(theirs.data(), length, key);
      TKX_Crypto().Crypt(ours.data() + misalign, static_cast<int32_t>(length), key);
      // theirs sets the range, so the misalign bytes in front of our data are skipped. With length
      // 0 this is true without comparing anything, and the check of the state that follows does
      // the work.
      ASSERT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin() + static_cast<ptrdiff_t>(misalign)))
          << "length " << length;
      // The unit state is left as the call ended.
      ASSERT_EQ(0, std::memcmp(CryptState, ref.s.data(), 256)) << "length " << length;
    }
  }
}

TEST(CryptTest, CountOfZeroOrLessLeavesBufferButSchedulesKey) {
  // The last value is INT32_MIN. It is written as a subtraction because 2147483648 does not fit an
  // int, so its negation would have a wider type and the braced list would no longer have one
  // common type.
  for (int32_t count : {0, -1, -2147483647 - 1}) {
    // Spoils the state before each call. Otherwise the second and third rounds would find the
    // right permutation left over from the round before, as the key is the same, and would pass
    // even if the call did nothing.
    std::memset(CryptState, 0xAA, sizeof CryptState);
    uint8_t buffer[16];
    std::memset(buffer, 0x5C, sizeof buffer);
    TKX_Crypto().Crypt(buffer, count, "Key");
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x5C) << "count " << count;
    // The key schedule ran in full: the state is the permutation it makes.
    Reference ref;
    // A count of 0 stops the reference after its key schedule, so the null data pointer is never
    // used.
    ref.Run(nullptr, 0, "Key");
    EXPECT_EQ(0, std::memcmp(CryptState, ref.s.data(), 256)) << "count " << count;
  }
}

TEST(CryptTest, RunningTwiceRestoresAndCallsAreIndependent) {
  std::vector<uint8_t> original(1001);
  // The values wrap modulo 256: 3, 10, 17 and so on, up to 255 at n = 36, then 6 at n = 37.
  for (size_t n = 0; n < original.size(); ++n) original[n] = static_cast<uint8_t>(n * 7 + 3);
  const auto count = static_cast<int32_t>(original.size());

  // Two objects, so that equal results also show that the output depends on the key and data, not
  // on which object is used or what it did before.
  TKX_Crypto first, second;
  std::vector<uint8_t> a = original, b = original;
  first.Crypt(a.data(), count, "Zr4mK9");
  std::vector<uint8_t> unrelated(99, 1);
  first.Crypt(unrelated.data(), 99, "other key");  // nothing carries over to the next call
  second.Crypt(b.data(), count, "Zr4mK9");
  EXPECT_EQ(a, b);
  // Rules out a cipher that leaves the data alone, which would satisfy both the comparison before
  // this and the restoring check after it.
  EXPECT_NE(a, original);

  // Enciphering and deciphering are the same operation: the second run XORs the same keystream
  // again, and (p ^ k) ^ k = p. It is the other object that undoes the first one's work.
  second.Crypt(a.data(), count, "Zr4mK9");
  EXPECT_EQ(a, original);
}

TEST(CryptTest, KeyScheduleUsesUnsignedCharactersAndOnlyTheFirst256) {
  // Enciphers 300 zeros, so what comes back is the start of the key's keystream, and two keys can
  // be compared through it.
  const auto run = [](const std::string& key) {
    std::vector<uint8_t> data(300, 0);
    TKX_Crypto().Crypt(data.data(), 300, key);
    return data;
  };
  // A one-character key is used at every step, exactly like that character repeated.
  EXPECT_EQ(run("q"), run(std::string(256, 'q')));
  // Repeated over the schedule, this key agrees with "q" at the first two steps and differs at the
  // third, so the characters after the first do count.
  EXPECT_NE(run("q"), run("qq\x01"));
  // Keys that agree in their first 256 characters give the same output.
  const std::string base(256, '\x9F');
  EXPECT_EQ(run(base + "tail"), run(base + "other tail"));
  EXPECT_EQ(run(base + "tail"), run(base));
  // Changes only the 256th character, which shows that the cut comes after it and not one
  // character earlier.
  EXPECT_NE(run(base), run(base.substr(0, 255) + '\x9E'));
}

// Each Crypt call starts the keystream at its first byte, so a message enciphered in one call
// can't be deciphered in separate parts. TKX_CryptStream is the form that carries on from piece to
// piece.
TEST(CryptTest, MessageMustBePassedWhole) {
  std::vector<uint8_t> original(64);
  for (size_t n = 0; n < original.size(); ++n) original[n] = static_cast<uint8_t>(n);
  std::vector<uint8_t> data = original;
  TKX_Crypto crypto;
  crypto.Crypt(data.data(), 64, "Qx7");
  // This works only because the part begins where the message began: bytes 0 to 31 meet keystream
  // bytes 0 to 31 again.
  crypto.Crypt(data.data(), 32, "Qx7");       // the first half, deciphered alone: restored
  // These bytes were enciphered with keystream bytes 32 to 63 but are now XORed with bytes 0 to
  // 31, so both keystreams stay mixed into them.
  crypto.Crypt(data.data() + 32, 32, "Qx7");  // the second half alone starts a fresh keystream
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, original.begin()));
  EXPECT_FALSE(std::equal(data.begin() + 32, data.end(), original.begin() + 32));
}

// The key is checked before anything is written: neither the caller's buffer nor the shared state
// may change when the call throws.
TEST(CryptTest, EmptyKeyIsRejectedAndTouchesNothing) {
  // A value that a key schedule could not leave in all 256 places, so any write to the state shows
  // up in the last check.
  std::memset(CryptState, 0x11, sizeof CryptState);
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  try {
    TKX_Crypto().Crypt(buffer, 8, "");
    // Reached only if the call returned normally. FAIL also leaves the test function, so the later
    // checks are then not run.
    FAIL() << "an empty key was accepted";
  } catch (const ECryptKeyError& e) {
    // The exact text is part of what is tested, so rewording the message means changing this line
    // too.
    EXPECT_EQ(e.Message(), "The cipher key is empty");
  }
  // The key is checked even when there is nothing to encipher, and in the block form as well.
  EXPECT_THROW(TKX_Crypto().CryptBlock(buffer, 0, ""), ECryptKeyError);
  const uint8_t unchanged[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(buffer, unchanged, 8));
  // Comes after both rejected calls, so it covers Crypt and CryptBlock together.
  for (uint8_t b : CryptState) ASSERT_EQ(b, 0x11);
}

TEST(CryptTest, BlockFormEqualsCryptForTheSameCount) {
  std::vector<uint8_t> a(777, 0x42), b(777, 0x42);
  TKX_Crypto crypto;
  crypto.Crypt(a.data(), 777, "ScrambleKey");
  crypto.CryptBlock(b.data(), 777, "ScrambleKey");
  EXPECT_EQ(a, b);
  // A negative count changes nothing here either. Had it enciphered even part of b again, b would
  // no longer equal a.
  crypto.CryptBlock(b.data(), -5, "ScrambleKey");
  EXPECT_EQ(a, b);
}

// The streaming form over a message cut into pieces of any sizes (word-aligned or not) gives what
// one Crypt over the whole message gives, and leaves the unit state alone.
TEST_P(CryptLoopTest, StreamOverPiecesEqualsOneCall) {
  std::mt19937 rng(7);
  // Longer than the largest piece, 65536, so even that size needs a second call, for the remaining
  // 4464 bytes.
  std::vector<uint8_t> whole(70000);
  for (auto& b : whole) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> expected = whole;
  TKX_Crypto().Crypt(expected.data(), static_cast<int32_t>(expected.size()), "Pieces");
  // Has to come after the Crypt call above, which writes to the state itself. From here on only
  // TKX_CryptStream objects run.
  std::memset(CryptState, 0x33, sizeof CryptState);
  // Sizes 8, 4096 and 65536 keep to word boundaries, while 1, 3 and 13 make later pieces start in
  // the middle of a word. The casts give the list a single type.
  for (const size_t piece : {size_t(1), size_t(3), size_t(8), size_t(13), size_t(4096), size_t(65536)}) {
    std::vector<uint8_t> data = whole;
    // One stream serves all pieces of a round, because it remembers how far the keystream has got.
    // Creating it inside the inner loop would start the keystream again for every piece.
    TKX_CryptStream stream("Pieces");
    // The last piece may be shorter than the others: pieces of 13 end with one of 8 bytes, at
    // position 69992.
    for (size_t at = 0; at < data.size(); at += piece)
      stream.Crypt(data.data() + at, std::min(piece, data.size() - at));
    ASSERT_EQ(data, expected) << "pieces of " << piece;
  }
  // The fill is still there after all six rounds, so a stream can be used between Crypt calls
  // without changing the state they left.
  for (uint8_t b : CryptState) ASSERT_EQ(b, 0x33);
  EXPECT_THROW(TKX_CryptStream(""), ECryptKeyError);
}

}  // namespace
}  // namespace qmx
