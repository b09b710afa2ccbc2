// encipher / decipher: turn plain data files into stored copies and back, under the configured
// stored-copy key. RC4 is symmetric, so both commands run the same transformation; they differ
// in what they call their files. "--key scramble" uses the scramble key instead, to read what a
// working copy held when the loader scrambled it.
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FileNames.h"
#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "ToolFiles.h"

namespace qmxtool {

namespace {

// Streams the input through a fixed buffer into the output, the keystream carrying on from one
// buffer to the next, so that files of any size take the same little memory. The output is
// written beside its name and takes it only when complete; it may not be the input, however
// named: the input is the only copy of its data.
void TransformFile(const char* command, const std::string& input, const std::string& output, const std::string& key) {
  qmx::TUtf8FileStream in(input, qmx::fmOpenRead | qmx::fmShareDenyWrite);
  TOutputFile out(output, {&in});
  qmx::TKX_CryptStream cipher(key == "scramble" ? qmx::keys::ScrambleKey : qmx::keys::StoredCopyKey);
  const int64_t total = in.Size();
  std::vector<uint8_t> buffer(1 << 20);
  ProgressView view(command);
  int64_t done = 0;
  for (;;) {
    const int64_t n = ReadChunk(in, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n == 0) break;
    cipher.Crypt(buffer.data(), static_cast<size_t>(n));
    out.WriteBuffer(buffer.data(), n);
    done += n;
    view.Show(done, total, std::to_string(done) + " bytes");
  }
  out.Commit();
}

void AddTransform(CLI::App& app, const char* name, const char* description, const char* inputName,
                  const char* inputHelp, const char* outputName, const char* outputHelp) {
  CLI::App* cmd = app.add_subcommand(name, description);
  auto input = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  cmd->add_option(inputName, *input, inputHelp)->required();
  cmd->add_option(outputName, *output, outputHelp)->required();
  auto key = std::make_shared<std::string>("stored");
  cmd->add_option("--key", *key,
                  "Which configured key: stored (the stored copies', default) or scramble "
                  "(the one the loader scrambles working copies with)")
      ->check(CLI::IsMember({"stored", "scramble"}));
  cmd->callback([name, input, output, key] { TransformFile(name, *input, *output, *key); });
}

}  // namespace

void AddCipherCommands(CLI::App& app) {
  AddTransform(app, "encipher",
               "Encipher a plain data file into a stored copy (RC4 under the configured stored-copy key)", "plain",
               "Plain data file to read", "stored",
               "Stored copy to write (replaced only when complete; never the plain file itself)");
  AddTransform(app, "decipher",
               "Decipher a stored copy into its plain data file (RC4 under the configured stored-copy key)", "stored",
               "Stored copy to read", "plain",
               "Plain data file to write (replaced only when complete; never the stored copy itself)");
}

}  // namespace qmxtool
