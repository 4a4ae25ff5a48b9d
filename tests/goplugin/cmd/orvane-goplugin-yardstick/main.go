// orvane-goplugin-yardstick is the smallest backend plugin on go-plugin and
// grpc-go that answers what the benchmark asks: the backend type, an
// unknown path (routing only) and a role read (one storage Get back to the
// host over the broker). It serves one backend per multiplex id, as
// OpenBao's Go plugins do, and is the yardstick our plugins are measured
// against.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"os"
	"reflect"
	"regexp"
	"sync"
	"unsafe"

	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
	"google.golang.org/grpc/metadata"

	"orvane/gen/multiplexing"
	"orvane/gen/pb"
)

func main() {
	plugin.Serve(&plugin.ServeConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion:  5,
			MagicCookieKey:   "VAULT_BACKEND_PLUGIN",
			MagicCookieValue: "6669da05-b1c8-4f49-97d9-c8e5bed98e20",
		},
		Plugins:    plugin.PluginSet{"backend": backendPlugin{}},
		GRPCServer: plugin.DefaultGRPCServer,
	})
}

type backendPlugin struct{ plugin.NetRPCUnsupportedPlugin }

func (backendPlugin) GRPCServer(broker *plugin.GRPCBroker, s *grpc.Server) error {
	if err := trustHostOnBroker(broker); err != nil {
		return err
	}
	b := &backends{broker: broker, mounts: map[string]*mount{}}
	pb.RegisterBackendServer(s, b)
	multiplexing.RegisterPluginMultiplexingServer(s, multiplexingSupport{})
	return nil
}

func (backendPlugin) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, errors.New("the yardstick only serves")
}

// trustHostOnBroker makes the broker's dial trust the host's certificate
// under the name "localhost", as current go-plugin does. go-plugin 1.0.1
// dials the host's brokered servers with its server TLS configuration,
// which trusts the host only as a client. Runs before the server starts,
// so nothing reads the configuration yet.
func trustHostOnBroker(broker *plugin.GRPCBroker) error {
	field := reflect.ValueOf(broker).Elem().FieldByName("tls")
	config := *(**tls.Config)(unsafe.Pointer(field.UnsafeAddr()))
	if config == nil {
		return nil // no TLS at all
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM([]byte(os.Getenv("PLUGIN_CLIENT_CERT"))) {
		return errors.New("the host certificate does not parse")
	}
	config.RootCAs = pool
	config.ServerName = "localhost"
	return nil
}

type multiplexingSupport struct {
	multiplexing.UnimplementedPluginMultiplexingServer
}

func (multiplexingSupport) MultiplexingSupport(context.Context, *multiplexing.MultiplexingSupportRequest) (*multiplexing.MultiplexingSupportResponse, error) {
	return &multiplexing.MultiplexingSupportResponse{Supported: true}, nil
}

type mount struct {
	conn    *grpc.ClientConn
	storage pb.StorageClient
}

type backends struct {
	pb.UnimplementedBackendServer
	broker *plugin.GRPCBroker
	mu     sync.RWMutex
	mounts map[string]*mount
}

func multiplexID(ctx context.Context) (string, error) {
	md, ok := metadata.FromIncomingContext(ctx)
	if !ok {
		return "", errors.New("missing plugin multiplexing metadata")
	}
	ids := md.Get("multiplex_id")
	if len(ids) != 1 || ids[0] == "" {
		return "", errors.New("no multiplexing ID found")
	}
	return ids[0], nil
}

func (b *backends) lookup(ctx context.Context) (*mount, error) {
	id, err := multiplexID(ctx)
	if err != nil {
		return nil, err
	}
	b.mu.RLock()
	defer b.mu.RUnlock()
	m, ok := b.mounts[id]
	if !ok {
		return nil, errors.New("no backend instance found")
	}
	return m, nil
}

func (b *backends) Setup(ctx context.Context, args *pb.SetupArgs) (*pb.SetupReply, error) {
	id, err := multiplexID(ctx)
	if err != nil {
		return nil, err
	}
	conn, err := b.broker.Dial(args.BrokerId)
	if err != nil {
		return &pb.SetupReply{Err: err.Error()}, nil
	}
	b.mu.Lock()
	defer b.mu.Unlock()
	b.mounts[id] = &mount{conn: conn, storage: pb.NewStorageClient(conn)}
	return &pb.SetupReply{}, nil
}

func (b *backends) Initialize(ctx context.Context, _ *pb.InitializeArgs) (*pb.InitializeReply, error) {
	if _, err := b.lookup(ctx); err != nil {
		return nil, err
	}
	return &pb.InitializeReply{}, nil
}

func (b *backends) Type(ctx context.Context, _ *pb.Empty) (*pb.TypeReply, error) {
	if _, err := b.lookup(ctx); err != nil {
		return nil, err
	}
	return &pb.TypeReply{Type: 2}, nil
}

func (b *backends) SpecialPaths(ctx context.Context, _ *pb.Empty) (*pb.SpecialPathsReply, error) {
	if _, err := b.lookup(ctx); err != nil {
		return nil, err
	}
	return &pb.SpecialPathsReply{Paths: &pb.Paths{}}, nil
}

func (b *backends) Cleanup(ctx context.Context, _ *pb.Empty) (*pb.Empty, error) {
	id, err := multiplexID(ctx)
	if err != nil {
		return nil, err
	}
	b.mu.Lock()
	m, ok := b.mounts[id]
	delete(b.mounts, id)
	b.mu.Unlock()
	if !ok {
		return nil, errors.New("no backend instance found")
	}
	m.conn.Close()
	return &pb.Empty{}, nil
}

var rolePath = regexp.MustCompile(`^role/(?P<name>\w(([\w-.]+)?\w)?)$`)

func (b *backends) HandleRequest(ctx context.Context, args *pb.HandleRequestArgs) (*pb.HandleRequestReply, error) {
	m, err := b.lookup(ctx)
	if err != nil {
		return nil, err
	}
	req := args.Request
	match := rolePath.FindStringSubmatch(req.Path)
	if match == nil {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrType: 6, ErrMsg: "unsupported path"}}, nil
	}
	if req.Operation != "read" {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrType: 5, ErrMsg: "unsupported operation"}}, nil
	}
	got, err := m.storage.Get(ctx, &pb.StorageGetArgs{Key: "role/" + match[1]})
	if err != nil {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrMsg: err.Error()}}, nil
	}
	if got.Err != "" {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrMsg: got.Err}}, nil
	}
	if got.Entry == nil {
		return &pb.HandleRequestReply{}, nil
	}
	// Decoded and encoded again, as a framework turns a stored record into
	// a response.
	var role map[string]interface{}
	if err := json.Unmarshal(got.Entry.Value, &role); err != nil {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrMsg: err.Error()}}, nil
	}
	data, err := json.Marshal(role)
	if err != nil {
		return &pb.HandleRequestReply{Err: &pb.ProtoError{ErrMsg: err.Error()}}, nil
	}
	return &pb.HandleRequestReply{Response: &pb.Response{Data: string(data)}}, nil
}

func (b *backends) HandleExistenceCheck(ctx context.Context, _ *pb.HandleExistenceCheckArgs) (*pb.HandleExistenceCheckReply, error) {
	if _, err := b.lookup(ctx); err != nil {
		return nil, err
	}
	return &pb.HandleExistenceCheckReply{}, nil
}
