// vorn store: what the store commands share across their files: the
// settings that probe and add take, and a store's request path.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/command/command.hpp"
#include "cli/internal/sys/env.hpp"

namespace vorn::cmd {

// The settings that probe and add share, one per flag.
struct storeFlags {
  std::string name, provider, endpoint, bucket, region, access, secret;
  bool noTLSVerify = false;

  void bind(command::Command& c, bool withName) {
    auto& f = c.flags();
    if (withName) f.addString("name", "", "", "name for the store (required)", &name);
    f.addString("provider", "", "other", "provider: aws, wasabi, minio, weka or other (any S3-compatible service)",
                &provider);
    f.addString("endpoint", "", "", "S3 endpoint URL, https://... (required)", &endpoint);
    f.addString("bucket", "", "", "bucket name (required)", &bucket);
    f.addString("region", "", "us-east-1", "region", &region);
    f.addString("access-key", "", "", "access key id (or VORN_STORE_ACCESS_KEY)", &access);
    f.addString("secret-key", "", "", "secret key (or VORN_STORE_SECRET_KEY; prefer the env var in scripts)", &secret);
    f.addBool("no-tls-verify", "", false, "do not verify the endpoint's certificate", &noTLSVerify);
  }

  // The store body; a credential not given as a flag comes from the environment.
  json body() const {
    auto orEnv = [](const std::string& flag, const char* var) {
      if (!flag.empty()) return flag;
      return sys::getEnv(var).value_or("");
    };
    return json{{"provider", provider},
                {"endpoint_url", endpoint},
                {"bucket", bucket},
                {"region", region},
                {"access_key", orEnv(access, "VORN_STORE_ACCESS_KEY")},
                {"secret_key", orEnv(secret, "VORN_STORE_SECRET_KEY")},
                {"tls_verify", !noTLSVerify}};
  }
};

inline std::string storePath(std::string_view id) { return "/v1/stores/" + seg(id); }

}  // namespace vorn::cmd
