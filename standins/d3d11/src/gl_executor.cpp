// The OpenGL 4.5 executor: a headless EGL context (surfaceless platform) on
// Mesa, llvmpipe where there is no GPU. Clip control gives D3D's top-left
// origin and 0..1 depth, so images stay in D3D's memory order everywhere.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "executor.hpp"
#include "text.hpp"

namespace d3d11_standin {
namespace {

// Each entry point is listed once as a pair of pointer type and name. The list is expanded twice:
// Gl turns it into null pointers and open() fills them, so a GL call used in the executor needs
// just one new row here.
#define GL_FUNCTIONS(X)                                                                                  \
  X(PFNGLGETERRORPROC, glGetError)                                                                       \
  X(PFNGLGETSTRINGPROC, glGetString)                                                                     \
  X(PFNGLENABLEPROC, glEnable)                                                                           \
  X(PFNGLDISABLEPROC, glDisable)                                                                         \
  X(PFNGLENABLEIPROC, glEnablei)                                                                         \
  X(PFNGLDISABLEIPROC, glDisablei)                                                                       \
  X(PFNGLCLIPCONTROLPROC, glClipControl)                                                                 \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                                                 \
  X(PFNGLFINISHPROC, glFinish)                                                                           \
  X(PFNGLFLUSHPROC, glFlush)                                                                             \
  X(PFNGLGETINTEGER64VPROC, glGetInteger64v)                                                             \
  X(PFNGLCREATEBUFFERSPROC, glCreateBuffers)                                                             \
  X(PFNGLNAMEDBUFFERSTORAGEPROC, glNamedBufferStorage)                                                   \
  X(PFNGLNAMEDBUFFERSUBDATAPROC, glNamedBufferSubData)                                                   \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                                             \
  X(PFNGLBINDBUFFERRANGEPROC, glBindBufferRange)                                                         \
  X(PFNGLCREATETEXTURESPROC, glCreateTextures)                                                           \
  X(PFNGLGENTEXTURESPROC, glGenTextures)                                                                 \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                                                           \
  X(PFNGLTEXTURESTORAGE2DPROC, glTextureStorage2D)                                                       \
  X(PFNGLTEXTURESTORAGE2DMULTISAMPLEPROC, glTextureStorage2DMultisample)                                 \
  X(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)                                                     \
  X(PFNGLTEXTUREVIEWPROC, glTextureView)                                                                 \
  X(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)                                                         \
  X(PFNGLGENERATETEXTUREMIPMAPPROC, glGenerateTextureMipmap)                                             \
  X(PFNGLTEXTUREPARAMETERIPROC, glTextureParameteri)                                                     \
  X(PFNGLBINDTEXTUREUNITPROC, glBindTextureUnit)                                                         \
  X(PFNGLCREATESAMPLERSPROC, glCreateSamplers)                                                           \
  X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                                                           \
  X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)                                                     \
  X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)                                                     \
  X(PFNGLSAMPLERPARAMETERFVPROC, glSamplerParameterfv)                                                   \
  X(PFNGLBINDSAMPLERPROC, glBindSampler)                                                                 \
  X(PFNGLCREATEFRAMEBUFFERSPROC, glCreateFramebuffers)                                                   \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                                   \
  X(PFNGLNAMEDFRAMEBUFFERTEXTUREPROC, glNamedFramebufferTexture)                                         \
  X(PFNGLNAMEDFRAMEBUFFERDRAWBUFFERSPROC, glNamedFramebufferDrawBuffers)                                 \
  X(PFNGLNAMEDFRAMEBUFFERREADBUFFERPROC, glNamedFramebufferReadBuffer)                                   \
  X(PFNGLCHECKNAMEDFRAMEBUFFERSTATUSPROC, glCheckNamedFramebufferStatus)                                 \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                                         \
  X(PFNGLCLEARNAMEDFRAMEBUFFERFVPROC, glClearNamedFramebufferfv)                                         \
  X(PFNGLCLEARNAMEDFRAMEBUFFERFIPROC, glClearNamedFramebufferfi)                                         \
  X(PFNGLCLEARNAMEDFRAMEBUFFERIVPROC, glClearNamedFramebufferiv)                                         \
  X(PFNGLBLITNAMEDFRAMEBUFFERPROC, glBlitNamedFramebuffer)                                               \
  X(PFNGLCREATESHADERPROC, glCreateShader)                                                               \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                               \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                             \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                                 \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                                       \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                                                               \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                             \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                                                               \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                                 \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                               \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                                     \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                             \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                                   \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                                   \
  X(PFNGLPROGRAMUNIFORM4FVPROC, glProgramUniform4fv)                                                     \
  X(PFNGLCREATEVERTEXARRAYSPROC, glCreateVertexArrays)                                                   \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                                                   \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                                         \
  X(PFNGLENABLEVERTEXARRAYATTRIBPROC, glEnableVertexArrayAttrib)                                         \
  X(PFNGLVERTEXARRAYATTRIBFORMATPROC, glVertexArrayAttribFormat)                                         \
  X(PFNGLVERTEXARRAYATTRIBIFORMATPROC, glVertexArrayAttribIFormat)                                       \
  X(PFNGLVERTEXARRAYATTRIBBINDINGPROC, glVertexArrayAttribBinding)                                       \
  X(PFNGLVERTEXARRAYBINDINGDIVISORPROC, glVertexArrayBindingDivisor)                                     \
  X(PFNGLVERTEXARRAYVERTEXBUFFERPROC, glVertexArrayVertexBuffer)                                         \
  X(PFNGLVERTEXARRAYELEMENTBUFFERPROC, glVertexArrayElementBuffer)                                       \
  X(PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC, glDrawElementsInstancedBaseVertexBaseInstance) \
  X(PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC, glDrawArraysInstancedBaseInstance)                         \
  X(PFNGLVIEWPORTINDEXEDFPROC, glViewportIndexedf)                                                       \
  X(PFNGLDEPTHRANGEINDEXEDPROC, glDepthRangeIndexed)                                                     \
  X(PFNGLCULLFACEPROC, glCullFace)                                                                       \
  X(PFNGLFRONTFACEPROC, glFrontFace)                                                                     \
  X(PFNGLPOLYGONMODEPROC, glPolygonMode)                                                                 \
  X(PFNGLPOLYGONOFFSETPROC, glPolygonOffset)                                                             \
  X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                                                     \
  X(PFNGLDEPTHMASKPROC, glDepthMask)                                                                     \
  X(PFNGLSTENCILFUNCSEPARATEPROC, glStencilFuncSeparate)                                                 \
  X(PFNGLSTENCILOPSEPARATEPROC, glStencilOpSeparate)                                                     \
  X(PFNGLSTENCILMASKSEPARATEPROC, glStencilMaskSeparate)                                                 \
  X(PFNGLBLENDFUNCSEPARATEIPROC, glBlendFuncSeparatei)                                                   \
  X(PFNGLBLENDEQUATIONSEPARATEIPROC, glBlendEquationSeparatei)                                           \
  X(PFNGLCOLORMASKIPROC, glColorMaski)                                                                   \
  X(PFNGLBLENDCOLORPROC, glBlendColor)                                                                   \
  X(PFNGLSAMPLEMASKIPROC, glSampleMaski)                                                                 \
  X(PFNGLCREATEQUERIESPROC, glCreateQueries)                                                             \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                                                             \
  X(PFNGLQUERYCOUNTERPROC, glQueryCounter)                                                               \
  X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)

// The members carry the names of the GL functions, so a call reads gl.glFinish(). They are null
// until open() has loaded them, and each executor holds its own set.
struct Gl {
#define DECLARE(type, name) type name = nullptr;
  GL_FUNCTIONS(DECLARE)
#undef DECLARE
};

// One display for the whole process, never terminated (Mesa leaks at
// eglTerminate, and a display may serve several devices).
struct Display {
  // Stays EGL_NO_DISPLAY unless the whole setup succeeds, which is what open() tests. In that case
  // error says which step failed.
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  std::string error;
};

// The setup runs once, on the first call, inside the initialiser of a function-local static. A
// failure is kept as well: later callers get the same error text and no second attempt is made.
Display& display() {
  static Display d = [] {
    Display out;
#ifdef OSTREL_D3D11_SHADER_CACHE
    // Mesa's disk cache goes to the build tree, not the home folder.
    setenv("MESA_SHADER_CACHE_DIR", OSTREL_D3D11_SHADER_CACHE, 0);
#endif
    // The platform call belongs to an EGL extension, so its address is asked for at run time and
    // may be missing.
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) {
      out.error = "EGL lacks eglGetPlatformDisplayEXT";
      return out;
    }
    EGLDisplay dpy = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
      out.error = format("no EGL surfaceless display (error 0x{:x})", eglGetError());
      return out;
    }
    // eglCreateContext makes a context for the API bound at that time, and EGL starts out with
    // OpenGL ES. Without this the request for a desktop core profile in open() would fail.
    if (!eglBindAPI(EGL_OPENGL_API)) {
      out.error = "EGL cannot bind OpenGL";
      return out;
    }
    // The surface type has to be named. EGL asks for window support when it is left out, and a
    // surfaceless platform has no windows. The sizes of 8 are minimums for each channel.
    const EGLint attribs[] = {EGL_SURFACE_TYPE,
                              EGL_PBUFFER_BIT,
                              EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_BIT,
                              EGL_RED_SIZE,
                              8,
                              EGL_GREEN_SIZE,
                              8,
                              EGL_BLUE_SIZE,
                              8,
                              EGL_ALPHA_SIZE,
                              8,
                              EGL_NONE};
    EGLint n = 0;
    if (!eglChooseConfig(dpy, attribs, &out.config, 1, &n) || n == 0) {
      out.error = "no EGL configuration for OpenGL";
      return out;
    }
    // Set last, after the steps that can fail, so a half-initialised display is not taken for a
    // usable one.
    out.display = dpy;
    return out;
  }();
  return d;
}

// How one DXGI format is expressed in GL: internal is the storage inside the texture, while format
// and type describe the pixels in client memory for uploads. All zeros means the format has no
// mapping.
struct FormatGl {
  GLenum internal = 0, format = 0, type = 0;
};

// Maps a DXGI format to GL storage and transfer enums. Typeless formats take the storage of one
// typed member of their family, and views recast it later. Just R32_TYPELESS looks at depth_bound:
// with a depth binding it becomes GL_DEPTH_COMPONENT32F, otherwise GL_R32F. A format not listed
// gives zeros, which GL refuses as storage.
FormatGl gl_format(DXGI_FORMAT f, bool depth_bound) {
  switch (f) {
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case DXGI_FORMAT_R8G8B8A8_UINT:
      return {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE};
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      // BGRA has the same storage as RGBA, and the byte swap happens in the transfer through
      // GL_BGRA. Shaders therefore read red as red, and the two families share one internal format
      // when view() compares them.
      return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return {GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case DXGI_FORMAT_R16G16B16A16_TYPELESS:
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case DXGI_FORMAT_R16G16B16A16_UNORM:
      return {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT};
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return {GL_RGB32F, GL_RGB, GL_FLOAT};
    case DXGI_FORMAT_R32G32_TYPELESS:
    case DXGI_FORMAT_R32G32_FLOAT:
      return {GL_RG32F, GL_RG, GL_FLOAT};
    case DXGI_FORMAT_R32_TYPELESS:
      return depth_bound ? FormatGl{GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT}
                         : FormatGl{GL_R32F, GL_RED, GL_FLOAT};
    case DXGI_FORMAT_R32_FLOAT:
      return {GL_R32F, GL_RED, GL_FLOAT};
    case DXGI_FORMAT_R32_UINT:
      return {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT};
    case DXGI_FORMAT_D32_FLOAT:
      return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
    case DXGI_FORMAT_R24G8_TYPELESS:
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
    case DXGI_FORMAT_R24_UNORM_X8_TYPELESS:
      return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8};
    default:
      return {};
  }
}

// The D3D enum runs from NEVER = 1 to ALWAYS = 8 and indexes the table directly, so LESS = 2 gives
// GL_LESS. Slot 0 is a filler that makes a zeroed descriptor mean NEVER. Values above 8 give
// ALWAYS and do not read past the table.
GLenum compare_gl(D3D11_COMPARISON_FUNC f) {
  static const GLenum table[] = {GL_NEVER,   GL_NEVER,    GL_LESS,   GL_EQUAL, GL_LEQUAL,
                                 GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
  return f <= D3D11_COMPARISON_ALWAYS ? table[f] : GL_ALWAYS;
}

// Covers the factors that take one source colour and the constant factor. A value without a case,
// such as the 0 of a zeroed descriptor, falls through to GL_ONE.
GLenum blend_gl(D3D11_BLEND b) {
  switch (b) {
    case D3D11_BLEND_ZERO:
      return GL_ZERO;
    case D3D11_BLEND_ONE:
      return GL_ONE;
    case D3D11_BLEND_SRC_COLOR:
      return GL_SRC_COLOR;
    case D3D11_BLEND_INV_SRC_COLOR:
      return GL_ONE_MINUS_SRC_COLOR;
    case D3D11_BLEND_SRC_ALPHA:
      return GL_SRC_ALPHA;
    case D3D11_BLEND_INV_SRC_ALPHA:
      return GL_ONE_MINUS_SRC_ALPHA;
    case D3D11_BLEND_DEST_ALPHA:
      return GL_DST_ALPHA;
    case D3D11_BLEND_INV_DEST_ALPHA:
      return GL_ONE_MINUS_DST_ALPHA;
    case D3D11_BLEND_DEST_COLOR:
      return GL_DST_COLOR;
    case D3D11_BLEND_INV_DEST_COLOR:
      return GL_ONE_MINUS_DST_COLOR;
    case D3D11_BLEND_SRC_ALPHA_SAT:
      return GL_SRC_ALPHA_SATURATE;
    case D3D11_BLEND_BLEND_FACTOR:
      // The constant is the blend factor that apply_states() sends with glBlendColor. In the alpha
      // equation GL takes the alpha of the constant for this same enum, so one mapping serves
      // colour and alpha.
      return GL_CONSTANT_COLOR;
    case D3D11_BLEND_INV_BLEND_FACTOR:
      return GL_ONE_MINUS_CONSTANT_COLOR;
  }
  return GL_ONE;
}

GLenum blend_op_gl(D3D11_BLEND_OP o) {
  switch (o) {
    case D3D11_BLEND_OP_SUBTRACT:
      return GL_FUNC_SUBTRACT;
    case D3D11_BLEND_OP_REV_SUBTRACT:
      return GL_FUNC_REVERSE_SUBTRACT;
    case D3D11_BLEND_OP_MIN:
      return GL_MIN;
    case D3D11_BLEND_OP_MAX:
      return GL_MAX;
    default:
      return GL_FUNC_ADD;
  }
}

// The names cross over between the two APIs. D3D's INCR_SAT is GL_INCR, which stops at the top,
// while D3D's INCR is GL_INCR_WRAP. With 8 stencil bits, 255 stays 255 under the first and becomes
// 0 under the second. KEEP and unknown values share the default.
GLenum stencil_op_gl(D3D11_STENCIL_OP o) {
  switch (o) {
    case D3D11_STENCIL_OP_ZERO:
      return GL_ZERO;
    case D3D11_STENCIL_OP_REPLACE:
      return GL_REPLACE;
    case D3D11_STENCIL_OP_INCR_SAT:
      return GL_INCR;
    case D3D11_STENCIL_OP_DECR_SAT:
      return GL_DECR;
    case D3D11_STENCIL_OP_INVERT:
      return GL_INVERT;
    case D3D11_STENCIL_OP_INCR:
      return GL_INCR_WRAP;
    case D3D11_STENCIL_OP_DECR:
      return GL_DECR_WRAP;
    default:
      return GL_KEEP;
  }
}

// CLAMP has no case of its own and lands in the default, together with a zeroed or unknown mode.
GLenum address_gl(D3D11_TEXTURE_ADDRESS_MODE a) {
  switch (a) {
    case D3D11_TEXTURE_ADDRESS_WRAP:
      return GL_REPEAT;
    case D3D11_TEXTURE_ADDRESS_MIRROR:
      return GL_MIRRORED_REPEAT;
    case D3D11_TEXTURE_ADDRESS_BORDER:
      return GL_CLAMP_TO_BORDER;
    case D3D11_TEXTURE_ADDRESS_MIRROR_ONCE:
      return GL_MIRROR_CLAMP_TO_EDGE;
    default:
      return GL_CLAMP_TO_EDGE;
  }
}

// A triangle list, an undefined topology and the topologies without a case here are drawn as
// GL_TRIANGLES.
GLenum topology_gl(D3D11_PRIMITIVE_TOPOLOGY t) {
  switch (t) {
    case D3D11_PRIMITIVE_TOPOLOGY_POINTLIST:
      return GL_POINTS;
    case D3D11_PRIMITIVE_TOPOLOGY_LINELIST:
      return GL_LINES;
    case D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP:
      return GL_LINE_STRIP;
    case D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP:
      return GL_TRIANGLE_STRIP;
    default:
      return GL_TRIANGLES;
  }
}

class GlExecutor;

constexpr UINT kAnisotropicBit = 0x40;  // of D3D11_FILTER

// Owns one GL name, which sits in the exec slot of the D3D-side object it belongs to. Kind selects
// the matching delete call in the destructor. The owner is a plain pointer used on destruction, so
// the executor must outlive the object.
struct GlName : ExecObject {
  GlExecutor* owner;
  GLuint name = 0;
  enum Kind { Buffer, Texture, VertexArray, Query } kind;
  GlName(GlExecutor* o, Kind k) : owner(o), kind(k) {}
  ~GlName() override;
};

// A sampler object and, for an anisotropic one, its twin without
// anisotropy, bound where the footprint cannot change the result.
struct GlSampler : ExecObject {
  GlExecutor* owner;
  GLuint name = 0;
  GLuint twin = 0;  // 0 when the sampler is not anisotropic
  explicit GlSampler(GlExecutor* o) : owner(o) {}
  ~GlSampler() override;
};

// Owns the storage of a texture and remembers the target and format chosen at creation. Readers
// and views consult format here to tell depth from colour, because the D3D descriptor may be
// typeless.
struct GlTexture : ExecObject {
  GlExecutor* owner;
  GLuint name = 0;
  GLenum target = GL_TEXTURE_2D;
  FormatGl format;
  explicit GlTexture(GlExecutor* o) : owner(o) {}
  ~GlTexture() override;
};

// A view: the texture itself, or a GL texture view when format or mips differ.
struct GlView : ExecObject {
  GlExecutor* owner;
  // A copy of the D3D view's id, needed in the destructor to find the cached framebuffers that
  // were built with this view.
  std::uint64_t id;
  GLuint view = 0;  // owned when not 0
  GLuint name = 0;  // what to bind or attach
  GlView(GlExecutor* o, std::uint64_t i) : owner(o), id(i) {}
  ~GlView() override;
};

// The result of linking one pair of shaders. A failed link is kept too, with name 0 and the
// linker's log in error, so the next draw with that pair reports it again without linking again.
struct Program {
  GLuint name = 0;
  std::string error;
  // Index 0 is the vertex stage and 1 the pixel stage. Each pair joins a uniform location to the
  // constant buffer that is passed as plain vec4 uniforms and not as a uniform block.
  std::vector<std::pair<GLint, const Cbuffer*>> flattened[2];
};

// GL objects are made on first use: buffer(), texture(), view(), sampler() and vertex_array() look
// in the D3D object's exec slot and fill it when it holds nothing suitable. Shaders, programs and
// framebuffers live in maps of the executor and last until it goes, except framebuffers whose view
// dies first. draw() ties these together: link, find the framebuffer, apply state, bind, issue.
// open() must succeed before the rest is used, since it creates the context and loads the function
// pointers.
class GlExecutor final : public Executor {
 public:
  EGLContext context = EGL_NO_CONTEXT;
  Gl gl;
  std::unordered_map<std::uint64_t, GLuint> shaders;  // GLSL hash -> shader
  // The key is the vertex shader hash and the pixel shader hash, with 0 for no pixel shader. A
  // std::map keeps its nodes in place, so the Program reference that program() returns stays valid
  // when others are added.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Program> programs;
  std::map<std::vector<std::uint64_t>, GLuint> framebuffers;  // view ids -> FBO
  // Bound where the application set no sampler, or where the shader reads a texture without one.
  GLuint default_sampler = 0;
  // A core profile context cannot draw without a bound vertex array, even when the shader fetches
  // no attributes. This one serves draws that have no input layout.
  GLuint empty_vao = 0;
  // Index 0 is the source and 1 the destination of the blits in resolve() and read_raw(). Textures
  // are attached just for the length of the blit.
  GLuint scratch_fbo[2] = {0, 0};

  // True once every function pointer is set. The destructor needs it, because open() can fail
  // after the context exists but before the delete functions can be called.
  bool loaded = false;

  // Frees what the executor itself holds; buffers, textures, views, samplers and input layouts
  // free their own names earlier through their exec objects. Names are deleted with the context
  // current, and the context is released before it is destroyed, since EGL puts off the
  // destruction of a context that is still current.
  ~GlExecutor() override {
    if (context == EGL_NO_CONTEXT) return;
    if (!loaded) {
      eglDestroyContext(display().display, context);
      return;
    }
    make_current();
    for (auto& [k, s] : shaders) gl.glDeleteShader(s);
    // Links that failed are in the map with name 0 and have nothing to delete.
    for (auto& [k, p] : programs)
      if (p.name) gl.glDeleteProgram(p.name);
    for (auto& [k, f] : framebuffers) gl.glDeleteFramebuffers(1, &f);
    gl.glDeleteSamplers(1, &default_sampler);
    gl.glDeleteVertexArrays(1, &empty_vao);
    gl.glDeleteFramebuffers(2, scratch_fbo);
    eglMakeCurrent(display().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display().display, context);
  }

  test::Executor kind() const override { return test::Executor::Gl; }

  // GL calls act on the context current on the calling thread, and several devices may each have
  // one. The entry points call this before their first GL call. The comparison saves a needless
  // switch when this context is already current.
  void make_current() {
    if (eglGetCurrentContext() != context)
      eglMakeCurrent(display().display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
  }

  // Creates the context, loads the functions and sets the GL state that stays fixed for its
  // lifetime. On failure message gives the reason, and the destructor cleans up whatever was made.
  bool open(std::string* message) {
    Display& d = display();
    if (d.display == EGL_NO_DISPLAY) {
      *message = d.error;
      return false;
    }
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                              4,
                              EGL_CONTEXT_MINOR_VERSION,
                              5,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK,
                              EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                              EGL_NONE};
    context = eglCreateContext(d.display, d.config, EGL_NO_CONTEXT, attribs);
    if (context == EGL_NO_CONTEXT) {
      *message = format("no OpenGL 4.5 core context (EGL error 0x{:x})", eglGetError());
      return false;
    }
    make_current();
// The name doubles as member and as string: #name is both the lookup key and the text in the
// message. The first missing function ends open() with loaded still false.
#define LOAD(type, name)                                      \
  gl.name = reinterpret_cast<type>(eglGetProcAddress(#name)); \
  if (gl.name == nullptr) {                                   \
    *message = "OpenGL lacks " #name;                         \
    return false;                                             \
  }
    GL_FUNCTIONS(LOAD)
#undef LOAD
    loaded = true;
    gl.glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    // D3D encodes to sRGB when the render target view has an _SRGB format, while desktop GL does
    // so only with this switch on. It has no effect on attachments with a linear format, so it can
    // stay on.
    gl.glEnable(GL_FRAMEBUFFER_SRGB);
    gl.glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    // The highest index value of the index type ends a strip and starts the next: 0xFFFF for
    // 16-bit and 0xFFFFFFFF for 32-bit indices. The fixed form follows the index type of each
    // draw, so nothing has to be updated between them.
    gl.glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glCreateSamplers(1, &default_sampler);
    // Linear filtering, clamped on all axes and with no LOD limits. The extreme LOD values are cut
    // down to GL's usual range in configure_sampler().
    D3D11_SAMPLER_DESC def{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                           D3D11_TEXTURE_ADDRESS_CLAMP,
                           D3D11_TEXTURE_ADDRESS_CLAMP,
                           D3D11_TEXTURE_ADDRESS_CLAMP,
                           0,
                           1,
                           D3D11_COMPARISON_NEVER,
                           {1, 1, 1, 1},
                           -D3D11_FLOAT32_MAX,
                           D3D11_FLOAT32_MAX};
    configure_sampler(default_sampler, def);
    gl.glCreateVertexArrays(1, &empty_vao);
    gl.glCreateFramebuffers(2, scratch_fbo);
    // llvmpipe spends much of a large draw in page faults of fresh mappings.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Up to 512 MiB of freed memory at the top of the heap is kept by the process and not handed
    // back to the kernel. Like the call before it, this changes malloc for the whole process and
    // not just for this executor.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    return true;
  }

  // Writes a D3D sampler description into an existing sampler object. It serves the default
  // sampler, the samplers of the application and their twins, and needs the context current.
  void configure_sampler(GLuint s, const D3D11_SAMPLER_DESC& d) {
    UINT f = d.Filter;
    // D3D packs the filter into bits: 0x1 is linear between mips, 0x4 linear magnification, 0x10
    // linear minification. MIN_MAG_LINEAR_MIP_POINT is 0x14, so mag and min are linear and mip is
    // not, which gives GL_LINEAR_MIPMAP_NEAREST below.
    bool mip_linear = f & 0x1, mag_linear = f & 0x4, min_linear = f & 0x10,
         aniso = (f & kAnisotropicBit) != 0;
    // Anisotropy in GL is a separate number on top of the ordinary filters, so the base filter is
    // made fully linear.
    if (aniso) mip_linear = mag_linear = min_linear = true;
    gl.glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, mag_linear ? GL_LINEAR : GL_NEAREST);
    gl.glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER,
                           min_linear ? (mip_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                      : (mip_linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST));
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_S, static_cast<GLint>(address_gl(d.AddressU)));
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_T, static_cast<GLint>(address_gl(d.AddressV)));
    gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_R, static_cast<GLint>(address_gl(d.AddressW)));
    gl.glSamplerParameterf(s, GL_TEXTURE_LOD_BIAS, d.MipLODBias);
    // D3D code commonly passes plus or minus the largest float for no limit. Values are cut to
    // -1000 and 1000, GL's own defaults for the two limits, while a real limit such as MaxLOD = 3
    // passes unchanged.
    gl.glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, std::max(d.MinLOD, -1000.0f));
    gl.glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, std::min(d.MaxLOD, 1000.0f));
    gl.glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, d.BorderColor);
    // GL rejects a value below 1, hence the lower bound for a description with MaxAnisotropy 0.
    // The value 1 turns anisotropy off.
    gl.glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY,
                           aniso ? static_cast<float>(std::max(d.MaxAnisotropy, 1u)) : 1.0f);
    // This bit is set in the comparison filters; COMPARISON_MIN_MAG_MIP_LINEAR, for example, is
    // 0x95. Both APIs put the shader's reference on the left of the comparison, so the function
    // needs no swapping.
    if (f & 0x80) {
      gl.glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
      gl.glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(compare_gl(d.ComparisonFunc)));
    } else {
      gl.glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    }
  }

  // Resources ------------------------------------------------------------

  GLuint buffer(Buffer& b) {
    // The cast gives null for an empty slot and for an object of another type; in both cases a new
    // object is made and takes over the slot.
    if (auto* n = dynamic_cast<GlName*>(b.exec.get())) return n->name;
    make_current();
    auto n = std::make_unique<GlName>(this, GlName::Buffer);
    gl.glCreateBuffers(1, &n->name);
    // The dynamic storage bit is what allows buffer_written() to update the contents. Without it
    // GL refuses glNamedBufferSubData on immutable storage.
    gl.glNamedBufferStorage(n->name, b.desc.ByteWidth, b.bytes.data(), GL_DYNAMIC_STORAGE_BIT);
    GLuint name = n->name;
    b.exec = std::move(n);
    return name;
  }

  void buffer_written(Buffer& b, UINT offset, UINT size) override {
    // Taken before buffer() runs, because that call fills the slot. A buffer created just now has
    // already been filled from the whole CPU copy, which includes this write, so the partial
    // upload is left out.
    bool fresh = b.exec == nullptr;
    GLuint name = buffer(b);
    if (!fresh) gl.glNamedBufferSubData(name, offset, size, b.bytes.data() + offset);
  }

  // Returns the GL texture behind t, allocating all its levels at once on first use. The storage
  // has to be the immutable kind, because glTextureView refuses anything else. Contents are not
  // uploaded here; they arrive one level at a time through texture_written().
  GlTexture& texture(Texture2D& t) {
    if (auto* g = dynamic_cast<GlTexture*>(t.exec.get())) return *g;
    make_current();
    auto g = std::make_unique<GlTexture>(this);
    // A typeless texture is given its real storage here, and the depth binding decides between
    // depth and colour where both are possible.
    g->format = gl_format(t.desc.Format, (t.desc.BindFlags & D3D11_BIND_DEPTH_STENCIL) != 0);
    bool ms = t.desc.SampleDesc.Count > 1;
    g->target = ms ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    gl.glCreateTextures(g->target, 1, &g->name);
    if (ms)
      gl.glTextureStorage2DMultisample(g->name, static_cast<GLsizei>(t.desc.SampleDesc.Count),
                                       g->format.internal, static_cast<GLsizei>(t.desc.Width),
                                       static_cast<GLsizei>(t.desc.Height), GL_TRUE);
    else
      gl.glTextureStorage2D(g->name, static_cast<GLsizei>(t.desc.MipLevels), g->format.internal,
                            static_cast<GLsizei>(t.desc.Width), static_cast<GLsizei>(t.desc.Height));
    GlTexture& out = *g;
    t.exec = std::move(g);
    return out;
  }

  void texture_written(Texture2D& t, UINT mip) override {
    GlTexture& g = texture(t);
    // Replaces the whole level, whatever part of it changed. The rows in t.data[mip] must be
    // tightly packed, as open() sets the unpack alignment to 1 and no row length is set.
    gl.glTextureSubImage2D(g.name, static_cast<GLint>(mip), 0, 0, static_cast<GLsizei>(t.width(mip)),
                           static_cast<GLsizei>(t.height(mip)), g.format.format, g.format.type,
                           t.data[mip].data());
  }

  template <class V>
  GLuint view(V& v, DXGI_FORMAT fmt, UINT first, UINT count) {
    if (auto* g = dynamic_cast<GlView*>(v.exec.get())) return g->name;
    Texture2D& t = *v.texture;
    GlTexture& base = texture(t);
    auto g = std::make_unique<GlView>(this, v.id);
    FormatGl f = gl_format(fmt, false);
    // GL lets a depth format be viewed only as that same format, so a depth texture is bound as
    // itself. This covers a shader view with a colour format, such as R32_FLOAT over R32_TYPELESS
    // depth.
    bool depth_view = base.format.format == GL_DEPTH_COMPONENT || base.format.format == GL_DEPTH_STENCIL;
    // An R8G8B8A8_UNORM view of all levels of an R8G8B8A8_TYPELESS texture matches, as both are
    // GL_RGBA8. An _SRGB view of it does not, and neither does a view that starts at mip 1. The
    // level count is ignored for multisampled textures, which have one level.
    bool same = depth_view || (f.internal == base.format.internal && first == 0 &&
                               (base.target == GL_TEXTURE_2D_MULTISAMPLE || count == t.desc.MipLevels));
    if (same) {
      g->name = base.name;
    } else {
      // The name must come from glGenTextures. glCreateTextures would give it a target at once,
      // and glTextureView accepts just names that have none yet.
      gl.glGenTextures(1, &g->view);
      // Level first of the texture becomes level 0 of the view. With first = 2 and count = 1, a
      // shader that samples level 0 reads the texture's level 2. The final 0 and 1 select the
      // first and single layer.
      gl.glTextureView(g->view, base.target, base.name, f.internal, first, count, 0, 1);
      g->name = g->view;
    }
    GLuint name = g->name;
    v.exec = std::move(g);
    return name;
  }
  GLuint srv(ShaderResourceView& v) {
    return view(v, v.desc.Format, v.first_mip, v.mips);
  }
  GLuint rtv(RenderTargetView& v) {
    return view(v, v.desc.Format, 0, v.texture->desc.MipLevels);
  }

  // Finds or builds the framebuffer for a set of views. The caller must have made the context
  // current.
  GLuint framebuffer(const std::vector<RenderTargetView*>& rtvs, DepthStencilView* dsv) {
    std::vector<std::uint64_t> key;
    // An empty slot counts as 0, and the depth view's id is always the last entry. Target 7 with
    // depth 9 gives {7, 9}, target 7 alone {7, 0}, and depth 9 alone {9}, so the three do not
    // collide.
    for (auto* r : rtvs) key.push_back(r ? r->id : 0);
    key.push_back(dsv ? dsv->id : 0);
    auto it = framebuffers.find(key);
    if (it != framebuffers.end()) return it->second;
    GLuint fbo = 0;
    gl.glCreateFramebuffers(1, &fbo);
    std::vector<GLenum> draw;
    for (std::size_t i = 0; i < rtvs.size(); ++i) {
      if (rtvs[i] == nullptr) {
        // The gap is kept so that the position in the list still equals the number of the shader
        // output. Leaving it out would shift later targets down by one.
        draw.push_back(GL_NONE);
        continue;
      }
      // Format views cover every level, so the mip slice is the same in both.
      GLuint name = rtv(*rtvs[i]);
      gl.glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), name,
                                   static_cast<GLint>(rtvs[i]->first_mip));
      draw.push_back(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
    }
    // With no colour targets at all, GL_NONE is set explicitly, because a new framebuffer starts
    // out drawing to colour attachment 0.
    if (draw.empty()) draw.push_back(GL_NONE);
    gl.glNamedFramebufferDrawBuffers(fbo, static_cast<GLsizei>(draw.size()), draw.data());
    if (dsv) {
      GlTexture& t = texture(*dsv->texture);
      // A packed depth and stencil texture goes to the combined attachment point; on the depth
      // point alone the stencil test would have nothing to work on.
      GLenum attach = t.format.format == GL_DEPTH_STENCIL ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
      gl.glNamedFramebufferTexture(fbo, attach, t.name, static_cast<GLint>(dsv->first_mip));
    }
    framebuffers[key] = fbo;
    return fbo;
  }

  // Deletes the cached framebuffers that contain the view. GlView's destructor calls it, since a
  // cached framebuffer would otherwise keep a reference to a texture name about to be deleted.
  // Passing over the erased entry with the iterator from erase() keeps the loop valid.
  void forget_view(std::uint64_t id) {
    for (auto it = framebuffers.begin(); it != framebuffers.end();) {
      if (std::find(it->first.begin(), it->first.end(), id) != it->first.end()) {
        gl.glDeleteFramebuffers(1, &it->second);
        it = framebuffers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Clears ignore scissor and write masks, as D3D's do.
  void clear_rtv(RenderTargetView& v, const FLOAT color[4]) override {
    make_current();
    // The view is the only colour target of this framebuffer, which is why both the mask and the
    // clear below address draw buffer 0.
    GLuint fbo = framebuffer({&v}, nullptr);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glClearNamedFramebufferfv(fbo, GL_COLOR, 0, color);
    // The colour mask was changed behind the back of apply_states(). Without the flag, a following
    // draw with the same blend state would be taken as already set up and would write channels
    // that its mask excludes.
    state_dirty = true;
  }

  // GL clears obey the depth and stencil write masks, so both are opened first. The masks of the
  // bound state come back with the next draw through state_dirty.
  void clear_dsv(DepthStencilView& v, UINT flags, FLOAT depth, UINT8 stencil) override {
    make_current();
    GLuint fbo = framebuffer({}, &v);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDepthMask(GL_TRUE);
    gl.glStencilMaskSeparate(GL_FRONT_AND_BACK, 0xff);
    bool has_stencil = texture(*v.texture).format.format == GL_DEPTH_STENCIL;
    // When both parts are wanted and both exist, one call clears them together. If the format has
    // no stencil, a request for both falls to the next branch and clears depth alone.
    if ((flags & D3D11_CLEAR_DEPTH) && (flags & D3D11_CLEAR_STENCIL) && has_stencil) {
      gl.glClearNamedFramebufferfi(fbo, GL_DEPTH_STENCIL, 0, depth, stencil);
    } else if (flags & D3D11_CLEAR_DEPTH) {
      gl.glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &depth);
    } else if (has_stencil) {
      GLint s = stencil;
      gl.glClearNamedFramebufferiv(fbo, GL_STENCIL, 0, &s);
    }
    state_dirty = true;
  }

  // Shaders --------------------------------------------------------------

  bool shader_created(const ShaderCode& code, std::string* message) override {
    if (shaders.count(code.hash)) return true;
    make_current();
    GLuint s = gl.glCreateShader(code.stage == Stage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = code.glsl.c_str();
    gl.glShaderSource(s, 1, &text, nullptr);
    gl.glCompileShader(s);
    GLint ok = 0;
    gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[2048] = {};
      gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
      *message = format("OpenGL rejected the translated shader: {}", log);
      gl.glDeleteShader(s);
      return false;
    }
    shaders[code.hash] = s;
    return true;
  }

  // Returns the linked program for a pair of shaders, linking on first use. Both shaders must have
  // passed shader_created() before, as shaders.at() throws for an unknown hash. Check name before
  // using the result: 0 means the link failed.
  Program& program(const ShaderCode& vs, const ShaderCode* ps) {
    auto key = std::make_pair(vs.hash, ps ? ps->hash : 0);
    auto it = programs.find(key);
    if (it != programs.end()) return it->second;
    Program& p = programs[key];
    p.name = gl.glCreateProgram();
    gl.glAttachShader(p.name, shaders.at(vs.hash));
    if (ps) gl.glAttachShader(p.name, shaders.at(ps->hash));
    gl.glLinkProgram(p.name);
    GLint ok = 0;
    gl.glGetProgramiv(p.name, GL_LINK_STATUS, &ok);
    if (!ok) {
      char log[2048] = {};
      gl.glGetProgramInfoLog(p.name, sizeof log, nullptr, log);
      p.error = log;
      gl.glDeleteProgram(p.name);
      // Marks the failure for draw() and keeps the destructor from deleting the same name twice.
      p.name = 0;
      return p;
    }
    const ShaderCode* stages[2] = {&vs, ps};
    for (int s = 0; s < 2; ++s) {
      if (!stages[s]) continue;
      // Locations are looked up once here, as they cannot change after linking. A uniform that the
      // linker removed has location -1, which GL silently ignores when values are set.
      for (const Cbuffer& cb : stages[s]->cbuffers)
        if (cb.flattened)
          p.flattened[s].push_back({gl.glGetUniformLocation(p.name, cb.gl_name.c_str()), &cb});
    }
    return p;
  }

  // Draws -----------------------------------------------------------------

  bool state_dirty = true;
  std::uint64_t last_raster = ~0ull, last_blend = ~0ull, last_depth = ~0ull;

  // Sends the rasteriser, blend and depth states to GL, skipping a group whose state object is the
  // one sent last. An object's id stands for its contents, and 0 stands for no object, in which
  // case the literal in each group supplies D3D's defaults.
  void apply_states(const PipelineState& s) {
    std::uint64_t r = s.raster ? s.raster->id : 0, b = s.blend ? s.blend->id : 0,
                  d = s.depth ? s.depth->id : 0;
    if (state_dirty || r != last_raster) {
      D3D11_RASTERIZER_DESC rd =
          s.raster ? s.raster->desc
                   : D3D11_RASTERIZER_DESC{
                         D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
      gl.glPolygonMode(GL_FRONT_AND_BACK, rd.FillMode == D3D11_FILL_WIREFRAME ? GL_LINE : GL_FILL);
      if (rd.CullMode == D3D11_CULL_NONE) {
        gl.glDisable(GL_CULL_FACE);
      } else {
        gl.glEnable(GL_CULL_FACE);
        gl.glCullFace(rd.CullMode == D3D11_CULL_FRONT ? GL_FRONT : GL_BACK);
      }
      // Upper-left clip control flips facing, which brings D3D's clockwise back.
      gl.glFrontFace(rd.FrontCounterClockwise ? GL_CCW : GL_CW);
      // GL takes the slope factor first and the constant second, the reverse of the order in the
      // D3D descriptor.
      if (rd.DepthBias != 0 || rd.SlopeScaledDepthBias != 0) {
        gl.glEnable(GL_POLYGON_OFFSET_FILL);
        gl.glPolygonOffset(rd.SlopeScaledDepthBias, static_cast<float>(rd.DepthBias));
      } else {
        gl.glDisable(GL_POLYGON_OFFSET_FILL);
      }
      // The senses are opposite: D3D's flag enables clipping at the near and far planes, while
      // GL's clamp switches it off. Clip enabled therefore means clamp disabled.
      if (rd.DepthClipEnable)
        gl.glDisable(GL_DEPTH_CLAMP);
      else
        gl.glEnable(GL_DEPTH_CLAMP);
      gl.glDisable(GL_SCISSOR_TEST);
      if (rd.MultisampleEnable) gl.glEnable(GL_MULTISAMPLE);
      last_raster = r;
    }
    if (state_dirty || b != last_blend) {
      D3D11_BLEND_DESC bd{};
      if (s.blend) {
        bd = s.blend->desc;
      } else {
        // Blending off and all channels written. The zeros from bd{} would not do, since a write
        // mask of 0 means that nothing is written.
        for (auto& t : bd.RenderTarget)
          t = {FALSE,           D3D11_BLEND_ONE,  D3D11_BLEND_ZERO,   D3D11_BLEND_OP_ADD,
               D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
      }
      for (GLuint i = 0; i < 8; ++i) {
        // Without independent blending, the settings of target 0 apply to all eight targets and
        // the other entries are ignored.
        const D3D11_RENDER_TARGET_BLEND_DESC& t = bd.RenderTarget[bd.IndependentBlendEnable ? i : 0];
        if (t.BlendEnable) {
          gl.glEnablei(GL_BLEND, i);
          gl.glBlendFuncSeparatei(i, blend_gl(t.SrcBlend), blend_gl(t.DestBlend), blend_gl(t.SrcBlendAlpha),
                                  blend_gl(t.DestBlendAlpha));
          gl.glBlendEquationSeparatei(i, blend_op_gl(t.BlendOp), blend_op_gl(t.BlendOpAlpha));
        } else {
          gl.glDisablei(GL_BLEND, i);
        }
        UINT8 m = t.RenderTargetWriteMask;
        // The mask bits are red 1, green 2, blue 4 and alpha 8, so a mask of 7 writes the colour
        // and leaves alpha as it was.
        gl.glColorMaski(i, (m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
      }
      if (bd.AlphaToCoverageEnable)
        gl.glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
      else
        gl.glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
      last_blend = b;
    }
    // The factor is set on the pipeline beside the blend object and not within it. It can change
    // while the object's id stays the same, so it is sent for every draw.
    gl.glBlendColor(s.blend_factor[0], s.blend_factor[1], s.blend_factor[2], s.blend_factor[3]);
    gl.glSampleMaski(0, s.sample_mask);
    if (state_dirty || d != last_depth) {
      D3D11_DEPTH_STENCILOP_DESC keep{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                      D3D11_COMPARISON_ALWAYS};
      D3D11_DEPTH_STENCIL_DESC dd =
          s.depth
              ? s.depth->desc
              : D3D11_DEPTH_STENCIL_DESC{
                    TRUE, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, FALSE, 0xff, 0xff, keep, keep};
      if (dd.DepthEnable) {
        gl.glEnable(GL_DEPTH_TEST);
        gl.glDepthFunc(compare_gl(dd.DepthFunc));
        gl.glDepthMask(dd.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ALL);
      } else {
        gl.glDisable(GL_DEPTH_TEST);
        gl.glDepthMask(GL_FALSE);
      }
      if (dd.StencilEnable) {
        gl.glEnable(GL_STENCIL_TEST);
        for (auto [face, f] : {std::pair{GL_FRONT, dd.FrontFace}, std::pair{GL_BACK, dd.BackFace}}) {
          gl.glStencilFuncSeparate(face, compare_gl(f.StencilFunc), static_cast<GLint>(s.stencil_ref),
                                   dd.StencilReadMask);
          gl.glStencilOpSeparate(face, stencil_op_gl(f.StencilFailOp), stencil_op_gl(f.StencilDepthFailOp),
                                 stencil_op_gl(f.StencilPassOp));
          gl.glStencilMaskSeparate(face, dd.StencilWriteMask);
        }
      } else {
        gl.glDisable(GL_STENCIL_TEST);
      }
      last_depth = d;
    }
    // Cleared only after the three groups have been looked at, because each of them tests the
    // flag.
    state_dirty = false;
  }

  // Builds the vertex array for an input layout once: which attribute reads which slot, with what
  // format and offset. The buffers are not part of it; draw() attaches those each time, since they
  // change while the layout stays. Needs the context current.
  GLuint vertex_array(InputLayout& layout) {
    if (auto* n = dynamic_cast<GlName*>(layout.exec.get())) return n->name;
    auto n = std::make_unique<GlName>(this, GlName::VertexArray);
    gl.glCreateVertexArrays(1, &n->name);
    for (const InputElement& e : layout.elements) {
      // A negative location means there is no shader input to feed, so the element is passed over.
      if (e.location < 0) continue;
      GLuint loc = static_cast<GLuint>(e.location);
      FormatInfo fi = format_info(e.format);
      gl.glEnableVertexArrayAttrib(n->name, loc);
      GLint comps = static_cast<GLint>(fi.components);
      switch (e.format) {
        case DXGI_FORMAT_R8G8B8A8_UNORM:
          gl.glVertexArrayAttribFormat(n->name, loc, 4, GL_UNSIGNED_BYTE, GL_TRUE, e.offset);
          break;
        // GL_BGRA stands in the place of the component count and makes GL swap red and blue while
        // fetching. GL allows it for normalised formats, hence the GL_TRUE.
        case DXGI_FORMAT_B8G8R8A8_UNORM:
          gl.glVertexArrayAttribFormat(n->name, loc, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, e.offset);
          break;
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
          gl.glVertexArrayAttribFormat(n->name, loc, 4, GL_HALF_FLOAT, GL_FALSE, e.offset);
          break;
        case DXGI_FORMAT_R8G8B8A8_UINT:
          gl.glVertexArrayAttribIFormat(n->name, loc, 4, GL_UNSIGNED_BYTE, e.offset);
          break;
        default:
          if (fi.is_float) {
            gl.glVertexArrayAttribFormat(n->name, loc, comps, GL_FLOAT, GL_FALSE, e.offset);
          } else {
            // The transfer type has to say whether the sign bit counts, so the signed 32-bit
            // formats are picked out by name and the remaining integer formats are treated as
            // unsigned.
            bool is_signed = e.format == DXGI_FORMAT_R32_SINT || e.format == DXGI_FORMAT_R32G32_SINT ||
                             e.format == DXGI_FORMAT_R32G32B32_SINT ||
                             e.format == DXGI_FORMAT_R32G32B32A32_SINT;
            gl.glVertexArrayAttribIFormat(n->name, loc, comps, is_signed ? GL_INT : GL_UNSIGNED_INT,
                                          e.offset);
          }
      }
      // The attribute is tied to the D3D slot number, so all elements of a slot share the one
      // buffer, offset and stride that draw() attaches there.
      gl.glVertexArrayAttribBinding(n->name, loc, e.slot);
      // A divisor of 0 means one step for each vertex in GL, so a per-instance slot gets at least
      // 1 to stay per instance.
      gl.glVertexArrayBindingDivisor(n->name, e.slot, e.per_instance ? std::max(e.step_rate, 1u) : 0);
    }
    GLuint name = n->name;
    layout.exec = std::move(n);
    return name;
  }

  // Turns the context's current state into one GL draw. The program comes first, as nothing else
  // makes sense if the shaders do not link. A vertex shader must be bound, and for an indexed draw
  // an index buffer; both are dereferenced without a test.
  void draw(Context& c, const DrawArgs& a) override {
    make_current();
    PipelineState& s = c.state;
    const ShaderCode& vs = *s.vs->code;
    const ShaderCode* ps = s.ps ? s.ps->code.get() : nullptr;
    Program& p = program(vs, ps);
    if (p.name == 0) {
      report("Draw", s.vs.get(), format("the shaders do not link: {}", p.error));
      return;
    }
    // Empty slots at the end are dropped, so {A, none, none} becomes {A} and shares its cached
    // framebuffer with other draws to A alone. Empty slots between targets stay, as they hold the
    // numbering.
    std::vector<RenderTargetView*> rtvs;
    for (auto& r : s.rtv) rtvs.push_back(r.get());
    while (!rtvs.empty() && rtvs.back() == nullptr) rtvs.pop_back();
    GLuint fbo = framebuffer(rtvs, s.dsv.get());
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    gl.glUseProgram(p.name);
    apply_states(s);
    const D3D11_VIEWPORT& v = s.viewports[0];
    // One subpixel step up restores D3D's top-left fill rule under the flipped origin.
    gl.glViewportIndexedf(0, v.TopLeftX, v.TopLeftY - 1.0f / 256.0f, v.Width, v.Height);
    gl.glDepthRangeIndexed(0, v.MinDepth, v.MaxDepth);

    const ShaderCode* stages[2] = {&vs, ps};
    for (int st = 0; st < 2; ++st) {
      const ShaderCode* code = stages[st];
      if (!code) continue;
      auto& cbs = st == 0 ? s.vs_cb : s.ps_cb;
      auto& srvs = st == 0 ? s.vs_srv : s.ps_srv;
      auto& samplers = st == 0 ? s.vs_sampler : s.ps_sampler;
      for (const Cbuffer& cb : code->cbuffers) {
        Buffer* b = cbs[cb.slot].get();
        // A flattened buffer is sent as an array of vec4 straight from the CPU copy, so no GL
        // buffer is made for it here. One of 64 bytes becomes 64 / 16 = 4 vectors.
        if (cb.flattened) {
          for (auto& [loc, fc] : p.flattened[st])
            if (fc == &cb)
              gl.glProgramUniform4fv(p.name, loc, static_cast<GLsizei>(cb.size / 16),
                                     reinterpret_cast<const float*>(b->bytes.data()));
        } else {
          // D3D numbers constant buffers separately for each stage, while GL has one range for
          // all. With 14 slots a stage, vertex slot 2 is binding 2 and pixel slot 2 is 14 + 2 =
          // 16. The GLSL has to use the same numbering.
          gl.glBindBufferRange(GL_UNIFORM_BUFFER, static_cast<GLuint>(st) * 14 + cb.slot, buffer(*b), 0,
                               cb.size);
        }
      }
      // GL samples through a combined unit, where D3D names texture and sampler separately. Each
      // pair used by the shader therefore has its own unit, and a texture read with two samplers
      // is bound twice.
      for (const SamplerPair& pair : code->pairs) {
        ShaderResourceView* view = srvs[pair.texture].get();
        // Unit 0 bindings are cleared by passing texture 0, so a slot left empty does not keep the
        // texture of an earlier draw.
        gl.glBindTextureUnit(pair.unit, view ? srv(*view) : 0);
        SamplerState* smp =
            pair.sampler >= 0 ? samplers[static_cast<std::size_t>(pair.sampler)].get() : nullptr;
        gl.glBindSampler(pair.unit, sampler_for(smp, view));
      }
    }

    GLuint vao = s.layout ? vertex_array(*s.layout) : empty_vao;
    if (s.layout) {
      for (const InputElement& e : s.layout->elements) {
        if (e.location < 0 || !s.vb[e.slot]) continue;
        // The buffer, offset and stride belong to the vertex array object, which is shared by all
        // draws with this layout, so they are set again each time. Elements in the same slot
        // repeat the same call, with no further effect.
        gl.glVertexArrayVertexBuffer(vao, e.slot, buffer(*s.vb[e.slot]), s.vb_offset[e.slot],
                                     static_cast<GLsizei>(s.vb_stride[e.slot]));
      }
    }
    gl.glBindVertexArray(vao);
    GLenum mode = topology_gl(s.topology);
    if (a.indexed) {
      // The index buffer is also part of the vertex array object. With one attached, the pointer
      // argument of the draw call is read as a byte offset into it.
      gl.glVertexArrayElementBuffer(vao, buffer(*s.ib));
      UINT size = s.ib_format == DXGI_FORMAT_R16_UINT ? 2 : 4;
      // Start counts indices and the buffer offset counts bytes. With an offset of 64, start 6 and
      // 16-bit indices, the result is 64 + 6 * 2 = 76. The product is taken in 64 bits so that a
      // large start cannot wrap.
      auto offset = static_cast<std::uintptr_t>(s.ib_offset + std::uint64_t{a.start} * size);
      gl.glDrawElementsInstancedBaseVertexBaseInstance(
          mode, static_cast<GLsizei>(a.count), size == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
          reinterpret_cast<const void*>(offset), static_cast<GLsizei>(a.instances), a.base_vertex,
          a.start_instance);
    } else {
      gl.glDrawArraysInstancedBaseInstance(mode, static_cast<GLint>(a.start), static_cast<GLsizei>(a.count),
                                           static_cast<GLsizei>(a.instances), a.start_instance);
    }
    // A GL error here is the executor's fault, not the engine's: say so loudly.
    if (GLenum e = gl.glGetError(); e != GL_NO_ERROR)
      report("Draw", s.vs.get(), format("the OpenGL executor failed (GL error 0x{:x})", e));
  }

  // Returns the sampler objects for a D3D sampler state and creates them on first use. The context
  // must be current, which draw() has seen to.
  GlSampler& sampler(SamplerState& smp) {
    if (auto* g = dynamic_cast<GlSampler*>(smp.exec.get())) return *g;
    auto g = std::make_unique<GlSampler>(this);
    gl.glCreateSamplers(1, &g->name);
    configure_sampler(g->name, smp.desc);
    if (smp.desc.Filter & kAnisotropicBit) {
      D3D11_SAMPLER_DESC plain = smp.desc;
      // Taking the bit out of ANISOTROPIC, 0x55, leaves 0x15, which is MIN_MAG_MIP_LINEAR. The
      // twin thus filters linearly throughout and shares address modes, LOD limits and border with
      // the original.
      plain.Filter = static_cast<D3D11_FILTER>(plain.Filter & ~kAnisotropicBit);
      gl.glCreateSamplers(1, &g->twin);
      configure_sampler(g->twin, plain);
    }
    GlSampler& out = *g;
    smp.exec = std::move(g);
    return out;
  }

  // The sampler object to bind for a view. llvmpipe's anisotropic filter can
  // spend seconds on the fragments of one tile, on one thread; any filter of
  // a view of one texel returns that texel, so it gets the plain twin.
  GLuint sampler_for(SamplerState* smp, const ShaderResourceView* view) {
    if (smp == nullptr) return default_sampler;
    GlSampler& g = sampler(*smp);
    if (g.twin != 0 && view != nullptr && view->texture) {
      const Texture2D& t = *view->texture;
      // The size is taken at the view's first level: a 4x4 texture viewed from mip 2 is 4 >> 2 = 1
      // texel each way. Smaller levels do not exist, so the rest of the view is one texel as well.
      if (t.width(view->first_mip) == 1 && t.height(view->first_mip) == 1) return g.twin;
    }
    return g.name;
  }

  // Resolves by blitting from a multisampled to a single-sampled framebuffer, which averages the
  // samples. The whole of the source is copied at its own size, and dst_sub is used as the mip
  // level of the destination.
  void resolve(Texture2D& dst, UINT dst_sub, Texture2D& src, UINT, DXGI_FORMAT) override {
    make_current();
    GlTexture& s = texture(src);
    GlTexture& d = texture(dst);
    gl.glNamedFramebufferTexture(scratch_fbo[0], GL_COLOR_ATTACHMENT0, s.name, 0);
    gl.glNamedFramebufferTexture(scratch_fbo[1], GL_COLOR_ATTACHMENT0, d.name, static_cast<GLint>(dst_sub));
    gl.glNamedFramebufferReadBuffer(scratch_fbo[0], GL_COLOR_ATTACHMENT0);
    GLenum draw = GL_COLOR_ATTACHMENT0;
    gl.glNamedFramebufferDrawBuffers(scratch_fbo[1], 1, &draw);
    // The scissor test is one of the few settings that also cut a blit.
    gl.glDisable(GL_SCISSOR_TEST);
    GLint w = static_cast<GLint>(src.desc.Width), h = static_cast<GLint>(src.desc.Height);
    gl.glBlitNamedFramebuffer(scratch_fbo[0], scratch_fbo[1], 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                              GL_NEAREST);
    // The scratch framebuffers outlive the textures. Left attached, a deleted texture would go on
    // being referenced by a framebuffer that is not bound.
    gl.glNamedFramebufferTexture(scratch_fbo[0], GL_COLOR_ATTACHMENT0, 0, 0);
    gl.glNamedFramebufferTexture(scratch_fbo[1], GL_COLOR_ATTACHMENT0, 0, 0);
  }

  void generate_mips(ShaderResourceView& v) override {
    make_current();
    // The driver computes the smaller levels from level 0 of the texture itself, not from a
    // texture view.
    gl.glGenerateTextureMipmap(texture(*v.texture).name);
  }

  // Reads a subresource in the given transfer format; multisampled textures
  // are resolved into a scratch texture first.
  bool read_raw(Texture2D& t, UINT mip, GLenum format, GLenum type, std::size_t bytes, void* out) {
    make_current();
    GlTexture& g = texture(t);
    GLuint name = g.name;
    GLuint temp = 0;
    if (g.target == GL_TEXTURE_2D_MULTISAMPLE) {
      // The resolve below goes through colour attachments, which a depth texture cannot use, so
      // multisampled depth is reported as unreadable.
      if (g.format.format == GL_DEPTH_COMPONENT || g.format.format == GL_DEPTH_STENCIL) return false;
      gl.glCreateTextures(GL_TEXTURE_2D, 1, &temp);
      // The copy has the same internal format as the source, so the transfer after it converts
      // exactly as it would for a texture with one sample.
      gl.glTextureStorage2D(temp, 1, g.format.internal, static_cast<GLsizei>(t.desc.Width),
                            static_cast<GLsizei>(t.desc.Height));
      gl.glNamedFramebufferTexture(scratch_fbo[0], GL_COLOR_ATTACHMENT0, g.name, 0);
      gl.glNamedFramebufferTexture(scratch_fbo[1], GL_COLOR_ATTACHMENT0, temp, 0);
      gl.glNamedFramebufferReadBuffer(scratch_fbo[0], GL_COLOR_ATTACHMENT0);
      GLenum draw = GL_COLOR_ATTACHMENT0;
      gl.glNamedFramebufferDrawBuffers(scratch_fbo[1], 1, &draw);
      GLint w = static_cast<GLint>(t.desc.Width), h = static_cast<GLint>(t.desc.Height);
      gl.glBlitNamedFramebuffer(scratch_fbo[0], scratch_fbo[1], 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                                GL_NEAREST);
      gl.glNamedFramebufferTexture(scratch_fbo[0], GL_COLOR_ATTACHMENT0, 0, 0);
      gl.glNamedFramebufferTexture(scratch_fbo[1], GL_COLOR_ATTACHMENT0, 0, 0);
      name = temp;
    }
    gl.glGetTextureImage(name, static_cast<GLint>(mip), format, type, static_cast<GLsizei>(bytes), out);
    if (temp) gl.glDeleteTextures(1, &temp);
    // GL keeps an error until it is asked for, so one left behind by an earlier call also makes
    // this return false.
    return gl.glGetError() == GL_NO_ERROR;
  }

  // Turns a level into 8-bit RGBA. Depth becomes grey, 8-bit colour is copied as it is, and the
  // other formats are read as floats and reduced here.
  std::optional<test::Image> read(Texture2D& t, UINT mip) override {
    GlTexture& g = texture(t);
    if (g.format.format == GL_DEPTH_COMPONENT || g.format.format == GL_DEPTH_STENCIL) {
      auto f = read_floats(t, mip);
      if (!f) return std::nullopt;
      test::Image img{t.width(mip), t.height(mip), {}};
      img.rgba.resize(f->size() * 4);
      for (std::size_t i = 0; i < f->size(); ++i) {
        // Depth is spread over 0 to 255 with rounding: 0.5 * 255 = 127.5 gives 128. The clamp
        // keeps values outside 0 to 1 from wrapping in the conversion to a byte.
        auto v = static_cast<std::uint8_t>(std::lround(std::clamp((*f)[i], 0.0f, 1.0f) * 255.0f));
        img.rgba[i * 4] = img.rgba[i * 4 + 1] = img.rgba[i * 4 + 2] = v;
        img.rgba[i * 4 + 3] = 255;
      }
      return img;
    }
    test::Image img{t.width(mip), t.height(mip), {}};
    // Widened before the multiplication, so the pixel count is not computed in 32 bits.
    std::size_t n = std::size_t{img.width} * img.height;
    if (g.format.type == GL_UNSIGNED_BYTE && g.format.format != GL_RGBA_INTEGER) {
      img.rgba.resize(n * 4);
      // Asking for GL_RGBA also puts BGRA textures into RGBA order, since their storage knows no
      // byte order of its own.
      if (!read_raw(t, mip, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.size(), img.rgba.data())) return std::nullopt;
      return img;
    }
    std::vector<float> f(n * 4);
    if (!read_raw(t, mip, GL_RGBA, GL_FLOAT, f.size() * 4, f.data())) return std::nullopt;
    img.rgba.resize(n * 4);
    for (std::size_t i = 0; i < f.size(); ++i)
      img.rgba[i] = static_cast<std::uint8_t>(std::lround(std::clamp(f[i], 0.0f, 1.0f) * 255.0f));
    return img;
  }

  // Returns one float for each texel: depth for a depth texture, otherwise the red channel alone.
  // The stencil part of a packed format is left out.
  std::optional<std::vector<float>> read_floats(Texture2D& t, UINT mip) override {
    GlTexture& g = texture(t);
    std::size_t n = std::size_t{t.width(mip)} * t.height(mip);
    std::vector<float> out(n);
    GLenum format = (g.format.format == GL_DEPTH_COMPONENT || g.format.format == GL_DEPTH_STENCIL)
                        ? GL_DEPTH_COMPONENT
                        : GL_RED;
    if (!read_raw(t, mip, format, GL_FLOAT, n * 4, out.data())) return std::nullopt;
    return out;
  }

  std::optional<test::Image> present(SwapChain& chain) override {
    make_current();
    gl.glFlush();
    return read(*chain.back_buffer, 0);
  }

  // One read-back, converted by the driver as it copies: no image between.
  bool present_bgrx(SwapChain& chain, std::uint8_t* out, std::size_t stride) override {
    make_current();
    Texture2D& t = *chain.back_buffer;
    GlTexture& g = texture(t);
    // GL gives the row length in pixels, so a stride that is no multiple of 4 cannot be expressed,
    // and a multisampled texture cannot be read without a resolve. In both cases out has not been
    // touched.
    if (g.target != GL_TEXTURE_2D || stride % 4 != 0) return false;
    // A stride of 1024 bytes is a row length of 256 pixels. With a narrower image, GL leaves the
    // bytes at the end of each row alone.
    gl.glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
    gl.glGetTextureImage(g.name, 0, GL_BGRA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(stride * t.desc.Height),
                         out);
    // Back to 0, which means tightly packed. The setting belongs to the context, and read_raw()
    // would otherwise spread its rows by this stride.
    gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    return gl.glGetError() == GL_NO_ERROR;
  }

  UINT64 timestamp() override {
    make_current();
    GLint64 t = 0;
    gl.glGetInteger64v(GL_TIMESTAMP, &t);
    return static_cast<UINT64>(t);
  }

  // A GL timestamp query is written when the rasteriser reaches it, so the
  // spans between queries are the times the work took, not its submission.
  bool end_timestamp(d3d11_standin::Query& q) override {
    make_current();
    auto* n = dynamic_cast<GlName*>(q.exec.get());
    // The query object is made the first time and used again afterwards, so ending the same query
    // twice replaces the earlier time.
    if (n == nullptr) {
      auto made = std::make_unique<GlName>(this, GlName::Query);
      gl.glCreateQueries(GL_TIMESTAMP, 1, &made->name);
      n = made.get();
      q.exec = std::move(made);
    }
    gl.glQueryCounter(n->name, GL_TIMESTAMP);
    return gl.glGetError() == GL_NO_ERROR;
  }

  // Gives nothing for a query that was never ended. Otherwise GL_QUERY_RESULT waits until the GPU
  // work before the query is done, so the call can block.
  std::optional<UINT64> timestamp_result(d3d11_standin::Query& q) override {
    auto* n = dynamic_cast<GlName*>(q.exec.get());
    if (n == nullptr) return std::nullopt;
    make_current();
    GLuint64 t = 0;
    gl.glGetQueryObjectui64v(n->name, GL_QUERY_RESULT, &t);
    return static_cast<UINT64>(t);
  }

  void flush() override {
    make_current();
    gl.glFlush();
  }
};

// Deletes the name with the owner's context current, because a name means something only in the
// context that created it. Nothing is done while the process is exiting or when no name was
// created.
GlName::~GlName() {
  if (exiting || name == 0) return;
  owner->make_current();
  switch (kind) {
    case Buffer:
      owner->gl.glDeleteBuffers(1, &name);
      break;
    case Texture:
      owner->gl.glDeleteTextures(1, &name);
      break;
    case VertexArray:
      owner->gl.glDeleteVertexArrays(1, &name);
      break;
    case Query:
      owner->gl.glDeleteQueries(1, &name);
      break;
  }
}

GlSampler::~GlSampler() {
  if (exiting || name == 0) return;
  owner->make_current();
  owner->gl.glDeleteSamplers(1, &name);
  // Just samplers with anisotropy have a twin.
  if (twin) owner->gl.glDeleteSamplers(1, &twin);
}

GlTexture::~GlTexture() {
  if (exiting || name == 0) return;
  owner->make_current();
  owner->gl.glDeleteTextures(1, &name);
}

// The framebuffers built with the view go first, then the GL view they refer to. When the D3D view
// uses the texture directly, view is 0 and the texture is left to GlTexture, which owns it.
GlView::~GlView() {
  if (exiting) return;
  owner->make_current();
  owner->forget_view(id);
  if (view) owner->gl.glDeleteTextures(1, &view);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Mesa's driver is loaded with dynamic TLS, and this toolchain's leak checker
// misreads such entries and crashes at exit ("Tracer caught signal 11") in
// some process layouts. Not following __tls_get_addr only removes roots, so
// it can add leak reports but never hide one; the environment still wins.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

// Gives a ready executor, or null with the reason in message. On failure the half-opened object is
// destroyed on return, and its destructor copes with a missing context or missing functions.
std::unique_ptr<Executor> make_gl_executor(std::string* message) {
  auto e = std::make_unique<GlExecutor>();
  if (!e->open(message)) return nullptr;
  return e;
}

}  // namespace d3d11_standin
