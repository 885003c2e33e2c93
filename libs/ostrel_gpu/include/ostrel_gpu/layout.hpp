#pragma once
// The pipeline layout and the register rule the device binds by: the
// translator's own (ostrel_shader/layout.hpp), so that a shader's registers
// and its bind groups' slots come from one place. Named here as the GPU
// layer's types.

#include "ostrel_shader/layout.hpp"

namespace ostrel_gpu {

using ostrel_shader::bind_group_registers;
using ostrel_shader::binding_kind_name;
using ostrel_shader::binding_register;
using ostrel_shader::BindingKind;
using ostrel_shader::group_register_bases;
using ostrel_shader::PipelineLayout;
using ostrel_shader::Register;
using ostrel_shader::register_class;
using ostrel_shader::register_letter;
using ostrel_shader::RegisterClass;
using ostrel_shader::RegisterCounters;

}  // namespace ostrel_gpu
