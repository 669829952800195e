// A Go client of the Vantro API with grpc-go: joins a new session as a
// viewer, adds the server's capture device and a spectral analyzer,
// subscribes itself, prints the results and finally the session as
// GetSessions lists it.
//
//	./generate.sh && go run . -server 127.0.0.1:9000 -results 20
package main

import (
	"context"
	"flag"
	"fmt"
	"io"
	"os"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"

	"vantro.local/examples/go/analysispb"
	"vantro.local/examples/go/remotepb"
)

func main() {
	server := flag.String("server", "127.0.0.1:9000", "gRPC address of the server")
	results := flag.Int("results", 0, "stop after this many results (0: never)")
	flag.Parse()
	if err := run(*server, *results); err != nil {
		// A status from the server carries its code and fixed message text.
		if s, ok := status.FromError(err); ok {
			fmt.Fprintf(os.Stderr, "vantro: %s: %s\n", s.Code(), s.Message())
		} else {
			fmt.Fprintf(os.Stderr, "vantro: %v\n", err)
		}
		os.Exit(1)
	}
}

func run(server string, results int) error {
	conn, err := grpc.NewClient(server, grpc.WithTransportCredentials(insecure.NewCredentials()))
	if err != nil {
		return err
	}
	defer conn.Close()
	viewer := remotepb.NewRemoteViewerClient(conn)
	controller := remotepb.NewRemoteControllerClient(conn)
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()

	// 1. Join: without metadata the server creates a session; the stream's
	// first item is the viewer's assignment.
	updates, err := viewer.Connect(ctx, &remotepb.ViewerConnectRequest{})
	if err != nil {
		return err
	}
	first, err := updates.Recv()
	if err != nil {
		return err
	}
	assignment := first.GetAssignment()
	if assignment == nil {
		return fmt.Errorf("the viewer stream did not start with an assignment")
	}
	token, id := assignment.GetSessionToken().GetToken(), assignment.GetInstanceId().GetId()
	fmt.Printf("session %s, viewer %s\n", token, id)

	// 2. Controller calls name the caller in two metadata entries.
	call := metadata.AppendToOutgoingContext(ctx, "session-token", token, "instance-id", id)
	input, err := controller.AddAudioInputStream(call, &remotepb.AddAudioInputStreamRequest{})
	if err != nil {
		return err
	}
	analyzer, err := controller.AddAudioAnalyzer(call, &remotepb.AddAudioAnalyzerRequest{
		Analyzer: &analysispb.AudioAnalyzer{
			Analyzer: &analysispb.AudioAnalyzer_Spectral{Spectral: &analysispb.SpectralAudioAnalyzer{}},
		},
		InputDescriptor: input.GetInputDescriptor(),
	})
	if err != nil {
		return err
	}
	_, err = controller.SubscribeToAudioAnalyzer(call, &remotepb.SubscribeToAudioAnalyzerRequest{
		InstanceId:              assignment.GetInstanceId(),
		AudioAnalyzerDescriptor: analyzer.GetDescriptor_(),
	})
	if err != nil {
		return err
	}

	// 3. Results arrive on the viewer stream, between heartbeats.
	for n := 0; results == 0 || n < results; {
		update, err := updates.Recv()
		if err == io.EOF {
			break
		}
		if err != nil {
			return err
		}
		spectrum := update.GetResult().GetSpectral()
		if spectrum == nil {
			continue
		}
		loudest := 0
		for i, b := range spectrum.GetBands() {
			if b > spectrum.GetBands()[loudest] {
				loudest = i
			}
		}
		fmt.Printf("spectrum %d volume %.3f bands %d loudest %d\n",
			update.GetResult().GetSeq(), spectrum.GetVolume(), len(spectrum.GetBands()), loudest)
		n++
	}

	// 4. The session as every controller sees it.
	sessions, err := controller.GetSessions(ctx, &remotepb.GetSessionsRequest{})
	if err != nil {
		return err
	}
	for _, s := range sessions.GetSessions() {
		if s.GetToken().GetToken() == token {
			fmt.Printf("session %s has %d viewer(s)\n", token, len(s.GetViewers()))
		}
	}
	return nil
}
