#include "zelk_game/components.hpp"

namespace zelk_game {

void register_components(ostrel_ecs::World& world) {
  world.register_component<Spin>();
  world.register_component<Bob>();
  world.register_component<Slide>();
  world.register_component<YardPiece>();
  world.register_component<ThrownPiece>();
  world.register_component<JointPiece>();
}

Result<> Spin::from_json(Spin& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Spin>(value, json, ids);
}

Result<> Bob::from_json(Bob& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Bob>(value, json, ids);
}

Result<> Slide::from_json(Slide& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Slide>(value, json, ids);
}

Result<> YardPiece::from_json(YardPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<YardPiece>(value, json, ids);
}

Result<> ThrownPiece::from_json(ThrownPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<ThrownPiece>(value, json, ids);
}

Result<> JointPiece::from_json(JointPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<JointPiece>(value, json, ids);
}

}  // namespace zelk_game
