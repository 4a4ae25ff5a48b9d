// orvane-goplugin-protocheck compares our copies of the plugin protocol's
// .proto files with the protocol as OpenBao, go-plugin and grpc-go compiled
// it into their Go code, field by field.
//
//	orvane-goplugin-protocheck DESCRIPTOR_SET
//
// DESCRIPTOR_SET is what `protoc --include_imports --descriptor_set_out`
// writes for our .proto files. Every message, enum and service we declare
// must exist upstream under the same full name with the same fields
// (number, name, type, label, map, oneof), values and methods (types,
// streaming), and must lack none of upstream's fields or values.
// Declarations of upstream's files and methods of its services that we
// leave out are listed but allowed: we implement only part of the protocol,
// and a method left out answers "unimplemented", as gRPC does for a method
// a peer does not know. Exits 1 on any difference.
package main

import (
	"fmt"
	"os"
	"sort"
	"strings"

	"google.golang.org/protobuf/proto"
	"google.golang.org/protobuf/reflect/protodesc"
	"google.golang.org/protobuf/reflect/protoreflect"
	"google.golang.org/protobuf/reflect/protoregistry"
	"google.golang.org/protobuf/types/descriptorpb"

	// Linked for the descriptors they register: the backend protocol,
	// identity and version messages, the multiplexing question (OpenBao's
	// SDK), the broker, controller and stdio services (go-plugin) and the
	// health service (grpc-go).
	_ "github.com/hashicorp/go-plugin"
	_ "github.com/openbao/openbao/sdk/v2/helper/pluginutil"
	_ "github.com/openbao/openbao/sdk/v2/logical"
	_ "github.com/openbao/openbao/sdk/v2/plugin/pb"
	_ "google.golang.org/grpc/health/grpc_health_v1"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: orvane-goplugin-protocheck DESCRIPTOR_SET")
		os.Exit(2)
	}
	ours, err := readDescriptorSet(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "FAIL:", err)
		os.Exit(1)
	}
	c := &comparison{upstreamFiles: map[string]bool{}, seen: map[protoreflect.FullName]bool{}}
	ours.RangeFiles(func(f protoreflect.FileDescriptor) bool {
		if !strings.HasPrefix(f.Path(), "google/protobuf/") {
			c.file(f)
		}
		return true
	})
	c.listUnused()
	fmt.Printf("%d messages, %d enums, %d services compared; %d differences\n",
		c.messages, c.enums, c.services, len(c.diffs))
	for _, d := range c.diffs {
		fmt.Println("DIFF", d)
	}
	if len(c.diffs) > 0 {
		os.Exit(1)
	}
}

func readDescriptorSet(path string) (*protoregistry.Files, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var set descriptorpb.FileDescriptorSet
	if err := proto.Unmarshal(b, &set); err != nil {
		return nil, fmt.Errorf("%s: %w", path, err)
	}
	files, err := protodesc.NewFiles(&set)
	if err != nil {
		return nil, fmt.Errorf("%s: %w", path, err)
	}
	return files, nil
}

type comparison struct {
	diffs                     []string
	messages, enums, services int
	upstreamFiles             map[string]bool // upstream files that hold a declaration of ours
	seen                      map[protoreflect.FullName]bool
	unusedMethods             []string // upstream methods of our services that we leave out
}

func (c *comparison) differ(format string, args ...interface{}) {
	c.diffs = append(c.diffs, fmt.Sprintf(format, args...))
}

// upstream finds the declaration of the same full name upstream.
func (c *comparison) upstream(d protoreflect.Descriptor) protoreflect.Descriptor {
	c.seen[d.FullName()] = true
	u, err := protoregistry.GlobalFiles.FindDescriptorByName(d.FullName())
	if err != nil {
		c.differ("%s: declared here, not upstream", d.FullName())
		return nil
	}
	c.upstreamFiles[u.ParentFile().Path()] = true
	return u
}

func (c *comparison) file(f protoreflect.FileDescriptor) {
	for i := 0; i < f.Messages().Len(); i++ {
		c.message(f.Messages().Get(i))
	}
	for i := 0; i < f.Enums().Len(); i++ {
		c.enum(f.Enums().Get(i))
	}
	for i := 0; i < f.Services().Len(); i++ {
		c.service(f.Services().Get(i))
	}
}

func (c *comparison) message(m protoreflect.MessageDescriptor) {
	c.messages++
	raw := c.upstream(m)
	if raw == nil {
		return
	}
	u, ok := raw.(protoreflect.MessageDescriptor)
	if !ok {
		c.differ("%s: a message here, upstream a %T", m.FullName(), raw)
		return
	}
	for i := 0; i < m.Fields().Len(); i++ {
		f := m.Fields().Get(i)
		uf := u.Fields().ByNumber(f.Number())
		if uf == nil {
			c.differ("%s: field %d (%s) is not upstream", m.FullName(), f.Number(), f.Name())
			continue
		}
		for _, a := range []struct{ what, ours, theirs string }{
			{"name", string(f.Name()), string(uf.Name())},
			{"type", fieldType(f), fieldType(uf)},
			{"label", f.Cardinality().String(), uf.Cardinality().String()},
			{"oneof", oneofName(f), oneofName(uf)},
		} {
			if a.ours != a.theirs {
				c.differ("%s: field %d %s %q here, %q upstream", m.FullName(), f.Number(), a.what, a.ours, a.theirs)
			}
		}
	}
	for i := 0; i < u.Fields().Len(); i++ {
		uf := u.Fields().Get(i)
		if m.Fields().ByNumber(uf.Number()) == nil {
			c.differ("%s: upstream field %d (%s %s) is missing here", m.FullName(), uf.Number(), fieldType(uf), uf.Name())
		}
	}
	c.nested(m.FullName(), m.Messages(), u.Messages(), m.Enums(), u.Enums())
}

// nested compares the messages and enums declared inside a message, map
// entries included.
func (c *comparison) nested(parent protoreflect.FullName, ms, ums protoreflect.MessageDescriptors, es, ues protoreflect.EnumDescriptors) {
	for i := 0; i < ms.Len(); i++ {
		c.message(ms.Get(i))
	}
	for i := 0; i < es.Len(); i++ {
		c.enum(es.Get(i))
	}
	for i := 0; i < ums.Len(); i++ {
		if ms.ByName(ums.Get(i).Name()) == nil {
			c.differ("%s: upstream nested message %s is missing here", parent, ums.Get(i).Name())
		}
	}
	for i := 0; i < ues.Len(); i++ {
		if es.ByName(ues.Get(i).Name()) == nil {
			c.differ("%s: upstream nested enum %s is missing here", parent, ues.Get(i).Name())
		}
	}
}

// fieldType is the field's kind, with the full name of its message or enum.
func fieldType(f protoreflect.FieldDescriptor) string {
	switch {
	case f.IsMap():
		return fmt.Sprintf("map<%s, %s>", fieldType(f.MapKey()), fieldType(f.MapValue()))
	case f.Message() != nil:
		return string(f.Message().FullName())
	case f.Enum() != nil:
		return string(f.Enum().FullName())
	}
	return f.Kind().String()
}

func oneofName(f protoreflect.FieldDescriptor) string {
	if o := f.ContainingOneof(); o != nil && !o.IsSynthetic() {
		return string(o.Name())
	}
	return ""
}

func (c *comparison) enum(e protoreflect.EnumDescriptor) {
	c.enums++
	raw := c.upstream(e)
	if raw == nil {
		return
	}
	u, ok := raw.(protoreflect.EnumDescriptor)
	if !ok {
		c.differ("%s: an enum here, upstream a %T", e.FullName(), raw)
		return
	}
	for i := 0; i < e.Values().Len(); i++ {
		v := e.Values().Get(i)
		uv := u.Values().ByNumber(v.Number())
		switch {
		case uv == nil:
			c.differ("%s: value %d (%s) is not upstream", e.FullName(), v.Number(), v.Name())
		case uv.Name() != v.Name():
			c.differ("%s: value %d is %s here, %s upstream", e.FullName(), v.Number(), v.Name(), uv.Name())
		}
	}
	for i := 0; i < u.Values().Len(); i++ {
		if uv := u.Values().Get(i); e.Values().ByNumber(uv.Number()) == nil {
			c.differ("%s: upstream value %d (%s) is missing here", e.FullName(), uv.Number(), uv.Name())
		}
	}
}

func (c *comparison) service(s protoreflect.ServiceDescriptor) {
	c.services++
	raw := c.upstream(s)
	if raw == nil {
		return
	}
	u, ok := raw.(protoreflect.ServiceDescriptor)
	if !ok {
		c.differ("%s: a service here, upstream a %T", s.FullName(), raw)
		return
	}
	for i := 0; i < s.Methods().Len(); i++ {
		m := s.Methods().Get(i)
		um := u.Methods().ByName(m.Name())
		if um == nil {
			c.differ("%s: method %s is not upstream", s.FullName(), m.Name())
			continue
		}
		if a, b := signature(m), signature(um); a != b {
			c.differ("%s: method %s here, %s upstream", s.FullName(), a, b)
		}
	}
	for i := 0; i < u.Methods().Len(); i++ {
		if um := u.Methods().Get(i); s.Methods().ByName(um.Name()) == nil {
			c.unusedMethods = append(c.unusedMethods, fmt.Sprintf("%s.%s", s.FullName(), signature(um)))
		}
	}
}

func signature(m protoreflect.MethodDescriptor) string {
	stream := func(on bool) string {
		if on {
			return "stream "
		}
		return ""
	}
	return fmt.Sprintf("%s(%s%s) returns (%s%s)", m.Name(),
		stream(m.IsStreamingClient()), m.Input().FullName(), stream(m.IsStreamingServer()), m.Output().FullName())
}

// listUnused names what upstream's files declare at the top level that our
// copies leave out.
func (c *comparison) listUnused() {
	var unused []string
	for path := range c.upstreamFiles {
		f, err := protoregistry.GlobalFiles.FindFileByPath(path)
		if err != nil {
			continue
		}
		add := func(d protoreflect.Descriptor) {
			if !c.seen[d.FullName()] {
				unused = append(unused, fmt.Sprintf("%s (%s)", d.FullName(), path))
			}
		}
		for i := 0; i < f.Messages().Len(); i++ {
			add(f.Messages().Get(i))
		}
		for i := 0; i < f.Enums().Len(); i++ {
			add(f.Enums().Get(i))
		}
		for i := 0; i < f.Services().Len(); i++ {
			add(f.Services().Get(i))
		}
	}
	sort.Strings(unused)
	for _, u := range append(unused, c.unusedMethods...) {
		fmt.Println("not in our copy (allowed):", u)
	}
}
