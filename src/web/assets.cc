/*
 * Forwards the web namespace's two asset getters to global functions that hand back spans of
 * embedded files.
 */
#include "orvanta/web/templates.h"

std::span<const orvanta::EmbeddedFile> orvanta_own_assets();
std::span<const orvanta::EmbeddedFile> orvanta_shared_assets();

namespace orvanta::web {

std::span<const EmbeddedFile> OwnAssets() { return orvanta_own_assets(); }
std::span<const EmbeddedFile> SharedAssets() { return orvanta_shared_assets(); }

}  // namespace orvanta::web
