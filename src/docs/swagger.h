// The Swagger 2.0 document that the Swagger UI shows, and its descriptor.
#pragma once

#include <string>
#include <vector>

namespace qv::docs {

// SwaggerSpec describes the Swagger document: the values its template takes.
struct SwaggerSpec {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
};

// SwaggerInfo is the descriptor of the program's Swagger document, registered under the
// instance name "swagger": version "1.0", host "localhost:8080", base path "/api/v1", no
// schemes, title "Quorvelane API".
extern const SwaggerSpec SwaggerInfo;

// ReadDoc writes the Swagger 2.0 document of `spec` as JSON: the info block (with contact,
// terms of service and licence), the sign-in paths and the "BearerAuth" security definition.
std::string ReadDoc(const SwaggerSpec& spec = SwaggerInfo);

}  // namespace qv::docs
