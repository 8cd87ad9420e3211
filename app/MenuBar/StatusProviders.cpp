#include "MenuBar/StatusProviders.h"

#include "Agents/AgentBridge.h"

namespace tarnwick {
namespace {
EmptyCompanionStatus gEmpty;
CompanionStatusProviding* gCompanion = &gEmpty;
}  // namespace

AgentStatusProviding& Providers::agents() { return AgentBridge::shared(); }
CompanionStatusProviding& Providers::companion() { return *gCompanion; }
void Providers::setCompanion(CompanionStatusProviding* provider) { gCompanion = provider ? provider : &gEmpty; }

}  // namespace tarnwick
